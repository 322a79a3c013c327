# corvel's shell integration for fish, found because corvel put this directory first in
# XDG_DATA_DIRS. The directory is taken out again at once, so programs run inside never see
# it; the prompt is wrapped at the first prompt, after the user's config.fish has run.
set -l __corvel_dir $CORVEL_SHELL_INTEGRATION
set -e CORVEL_SHELL_INTEGRATION
# corvel adds the default directories when there were none: then there is nothing to restore.
set -l __corvel_rest (string split : -- "$XDG_DATA_DIRS")
if test "$__corvel_rest[1]" = "$__corvel_dir"
    set -e __corvel_rest[1]
    set -l __corvel_joined (string join : -- $__corvel_rest)
    if test "$__corvel_joined" = /usr/local/share:/usr/share
        set -e XDG_DATA_DIRS
    else
        set -gx XDG_DATA_DIRS $__corvel_joined
    end
end
status is-interactive; or return
test -n "$__corvel_dir"; or return

function __corvel_escape_command
    set -l out
    for c in (string split '' -- $argv[1])
        switch $c
            case '\\'
                set -a out '\\\\'
            case ';'
                set -a out '\\x3b'
            case \n
                set -a out '\\x0a'
            case \t
                set -a out '\\x09'
            case \r
                set -a out '\\x0d'
            case '*'
                set -a out $c
        end
    end
    string join '' -- $out
end

function __corvel_cwd
    set -l encoded (string escape --style=url -- $PWD)
    printf '\e]7;file://%s%s\a' $hostname $encoded
end

function __corvel_first_prompt --on-event fish_prompt
    functions -e __corvel_first_prompt
    if set -q VSCODE_SHELL_INTEGRATION; or set -q ITERM_SHELL_INTEGRATION_INSTALLED; or set -q KITTY_SHELL_INTEGRATION; or string match -q '*]133;*' -- (functions fish_prompt)
        return
    end
    functions -c fish_prompt __corvel_user_prompt
    function fish_prompt
        printf '\e]133;A\a'
        __corvel_user_prompt
        printf '\e]133;B\a'
    end
    function __corvel_preexec --on-event fish_preexec
        printf '\e]633;E;%s\a\e]133;C\a' (__corvel_escape_command "$argv[1]")
    end
    function __corvel_postexec --on-event fish_postexec
        printf '\e]133;D;%s\a' $status
    end
    function __corvel_pwd --on-variable PWD
        __corvel_cwd
    end
    __corvel_cwd
end
