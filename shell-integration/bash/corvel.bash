# corvel's shell integration for bash. corvel cannot give a login shell a start-up file of its
# own, so it puts the line that sources this file in PROMPT_COMMAND: bash reads the user's
# /etc/profile, ~/.bash_profile (and the ~/.bashrc it sources) as a login shell always does, and
# this runs at the first prompt, after all of them. It takes itself out of PROMPT_COMMAND and
# unsets CORVEL_SHELL_INTEGRATION, so programs run at the prompt see neither.

__corvel_load='. "$CORVEL_SHELL_INTEGRATION/bash/corvel.bash"'
__corvel_dir=$CORVEL_SHELL_INTEGRATION
# Wherever it is by now: the user's files may have put hooks before it (version managers
# prepend theirs). Taken out with the separator after it, so that no empty command is left.
PROMPT_COMMAND=${PROMPT_COMMAND//"$__corvel_load; "/}
PROMPT_COMMAND=${PROMPT_COMMAND//"$__corvel_load;"/}
PROMPT_COMMAND=${PROMPT_COMMAND//"$__corvel_load"/}
builtin export -n PROMPT_COMMAND
builtin unset CORVEL_SHELL_INTEGRATION __corvel_load

builtin source "$__corvel_dir/marks.sh"
builtin unset __corvel_dir

# Runs first in PROMPT_COMMAND, so $? is still the status of the command line that ended.
__corvel_precmd() {
    local ret=$?
    if [[ -n ${__corvel_running-} ]]; then
        builtin printf '\e]133;D;%s\a' "$ret"
        __corvel_running=
    fi
    __corvel_cwd
}

# Printed by PS0, once bash has read a command line and before it runs it: the line is the
# one history has just taken.
__corvel_preexec() {
    local line
    line=$(HISTTIMEFORMAT= builtin history 1)
    line=${line#*[0-9]  }
    __corvel_escape_command "$line"
    builtin printf '\e]633;E;%s\a\e]133;C\a' "$REPLY"
}

# Another integration (a terminal's, or the user's own) marks the prompt already.
if [[ -z ${VSCODE_SHELL_INTEGRATION-}${ITERM_SHELL_INTEGRATION_INSTALLED-}${KITTY_SHELL_INTEGRATION-} \
      && $PS1 != *$'\e]133;'* && $PS1 != *'\e]133;'* && -z ${PS0-} ]]; then
    PS1='\[\e]133;A\a\]'$PS1'\[\e]133;B\a\]'
    PROMPT_COMMAND="__corvel_precmd${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
    # The subscript is arithmetic done in the shell itself: it notes that a command runs,
    # where the command substitution beside it could not, and expands to nothing.
    PS0='${__corvel_none[__corvel_running=1]}$(__corvel_preexec)'
    __corvel_cwd
fi
