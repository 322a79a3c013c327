/* Starts the session named on the command line ("example" by default) unless it is running,
 * attaches, runs a command in its shell, prints the output until the command's answer shows
 * up, then detaches: the session goes on (`corvel attach example` shows it).
 *
 *   cc corvel_example.c $(pkg-config --cflags --libs corvel) -o corvel_example
 */
#include <corvel/corvel.h>
#include <stdio.h>
#include <string.h>

static int fail(const char *what, int code) {
    fprintf(stderr, "%s: %s: %s\n", what, corvel_strerror(code), corvel_last_error());
    return 1;
}

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "example";
    corvel_session_info *info = NULL;
    int rc = corvel_find(NULL, name, sizeof(corvel_session_info), &info);
    int running = rc == CORVEL_OK && info->alive;
    corvel_list_free(info, info != NULL ? 1 : 0);
    if (!running && (rc = corvel_start(NULL, name, NULL, NULL)) != CORVEL_OK) return fail("start", rc);

    corvel_link *link = NULL;
    if ((rc = corvel_attach(NULL, name, NULL, &link)) != CORVEL_OK) return fail("attach", rc);
    /* The shell works out 6 * 7, so the answer is not found in the echo of the command. */
    static const char command[] = "echo corvel-example-$((6 * 7))\r";
    static const char answer[] = "corvel-example-42";
    if ((rc = corvel_link_send_input(link, command, strlen(command))) != CORVEL_OK) return fail("send", rc);

    char tail[2 * sizeof answer] = "";  /* the output's last bytes: an answer split in two is found too */
    int live = 0;                       /* past the replay of what the session showed before */
    corvel_frame frame = CORVEL_FRAME_INIT;
    while ((rc = corvel_link_wait_frame(link, 10000, &frame)) == 1) {
        if (frame.type == CORVEL_FRAME_REPLAY_END) live = 1;
        if (frame.type == CORVEL_FRAME_EXIT_STATUS) break;
        if (frame.type != CORVEL_FRAME_OUTPUT || !live) continue;
        fwrite(frame.data, 1, frame.length, stdout);
        for (size_t i = 0; i < frame.length; ++i) {
            size_t kept = strlen(tail);
            if (kept + 1 == sizeof tail) memmove(tail, tail + 1, kept--);
            tail[kept] = frame.data[i] != '\0' ? (char)frame.data[i] : ' ';
            tail[kept + 1] = '\0';
        }
        if (strstr(tail, answer) != NULL) break;
    }
    corvel_link_close(link); /* leaving detaches; the session goes on */
    printf("\n");
    return rc == 1 ? 0 : fail("read", rc);
}
