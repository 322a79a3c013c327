# The marks corvel reads in a session's output: OSC 133 A before the prompt, B after it, C
# before a command runs, D;STATUS once it has ended, OSC 633;E with the command line and OSC 7
# with the working directory. The hooks go in now; the prompt is wrapped at the first prompt,
# after the user's own files have set it, and nothing is added when they send marks already.

builtin source ${1:?}/marks.sh

__corvel_precmd() {
    local ret=$?
    if [[ -z ${__corvel_ready-} ]]; then
        __corvel_ready=1
        # Another integration (a terminal's, or the user's own) already marks the prompt.
        if [[ -n ${VSCODE_SHELL_INTEGRATION-}${ITERM_SHELL_INTEGRATION_INSTALLED-}${KITTY_SHELL_INTEGRATION-} \
              || $PS1 == *$'\e]133;'* ]]; then
            add-zsh-hook -d precmd __corvel_precmd
            add-zsh-hook -d preexec __corvel_preexec
            return
        fi
        PS1=$'%{\e]133;A\a%}'$PS1$'%{\e]133;B\a%}'
    fi
    if [[ -n ${__corvel_running-} ]]; then
        builtin printf '\e]133;D;%s\a' "$ret"
        __corvel_running=
    fi
    __corvel_cwd
}

__corvel_preexec() {
    __corvel_escape_command "$1"
    builtin printf '\e]633;E;%s\a\e]133;C\a' "$REPLY"
    __corvel_running=1
}

builtin autoload -Uz add-zsh-hook
add-zsh-hook precmd __corvel_precmd
add-zsh-hook preexec __corvel_preexec
