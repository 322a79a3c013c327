# corvel's shell integration for zsh, read first because corvel pointed ZDOTDIR here. The
# user's ZDOTDIR comes back and the user's own .zshenv runs before anything of corvel's, so
# zsh goes on to read the user's .zprofile, .zshrc and .zlogin from where they always are.
if [[ -n ${CORVEL_USER_ZDOTDIR+set} ]]; then
    ZDOTDIR=$CORVEL_USER_ZDOTDIR
else
    unset ZDOTDIR
fi
builtin typeset -g __corvel_integration=${CORVEL_SHELL_INTEGRATION-}
builtin unset CORVEL_USER_ZDOTDIR CORVEL_SHELL_INTEGRATION
if [[ -r ${ZDOTDIR:-$HOME}/.zshenv ]]; then
    builtin source ${ZDOTDIR:-$HOME}/.zshenv
fi
if [[ -o interactive && -n $__corvel_integration ]]; then
    builtin source $__corvel_integration/zsh/corvel.zsh $__corvel_integration
fi
builtin unset __corvel_integration
