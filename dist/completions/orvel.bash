# bash completion for orvel
#
# Self-contained: it reads COMP_WORDS itself, so it works with or without the
# bash-completion package's helpers loaded.

_orvel_files() {
    # Sources may be files or whole directories; "-o filenames" makes bash
    # quote names and add the slash after directories.
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$1"))
}

# The outputs' names: the daemon's list when one runs, else xrandr's.
_orvel_monitor_names() {
    local names
    names=$(orvel query monitors 2>/dev/null | sed -n 's/^ *"name": "\(.*\)",\{0,1\}$/\1/p')
    [[ -z $names ]] && names=$(xrandr --listactivemonitors 2>/dev/null | awk 'NR > 1 { print $NF }')
    printf '%s\n' "$names"
}

_orvel_words() {
    local IFS=$' \t\n'
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_orvel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--mode=fi" reaches us as "--mode" "=" "fi" (or "--mode" "=" while the
    # value is still empty).
    if [[ $cur == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local modes="fill fit stretch center tile"
    local commands="set next prev random list daemon reload restore status pause resume toggle clear-cache query set-monitor set-workspace watch"
    local global_options="-h --help -V --version -v --verbose -q --quiet"
    # -v may follow the sub-command too.
    local verbose="-v --verbose"
    # The commands that change the picture take a transition.
    local transition="--transition --transition-duration --transition-step-rate"

    # Find the sub-command and how many positional arguments precede the word
    # being completed, stepping over options and their values.
    local command= nested= positional=0 i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -m | --mode | -o | --monitor | -i | --interval | --max-fps | -c | --config | --log-file | --backend | --transition | \
                --transition-duration | --transition-step-rate)
                ((i++))
                [[ ${COMP_WORDS[i]} == "=" ]] && ((i++))
                continue
                ;;
            -*) continue ;;
        esac
        if [[ -z $command ]]; then
            command=$word
        elif [[ $command == query && -z $nested ]]; then
            nested=$word
        else
            ((positional++))
        fi
    done

    case $prev in
        -m | --mode)
            _orvel_words "$modes" "$cur"
            return
            ;;
        -i | --interval)
            _orvel_words "30s 5m 10m 30m 1h" "$cur"
            return
            ;;
        -c | --config | --log-file)
            _orvel_files "$cur"
            return
            ;;
        --backend)
            _orvel_words "auto x11 wayland" "$cur"
            return
            ;;
        --transition)
            _orvel_words "none fade wipe wipe:left wipe:right wipe:up wipe:down grow" "$cur"
            return
            ;;
        --transition-duration)
            _orvel_words "150ms 300ms 500ms 1s" "$cur"
            return
            ;;
        -o | --monitor)
            [[ $command == next || $command == prev ]] && _orvel_words "$(_orvel_monitor_names)" "$cur"
            return
            ;;
        --max-fps | --transition-step-rate)
            return
            ;;
    esac

    case $command in
        "")
            if [[ $cur == -* ]]; then
                _orvel_words "$global_options" "$cur"
            else
                _orvel_words "$commands" "$cur"
            fi
            ;;
        set)
            if [[ $cur == -* ]]; then
                _orvel_words "-h --help -m --mode -o --monitor -r --random -R --recursive -i --interval -a --animate --max-fps --span $transition $verbose" "$cur"
            elif ((positional == 0)); then
                _orvel_files "$cur"
            fi
            ;;
        list)
            if [[ $cur == -* ]]; then
                _orvel_words "-h --help -R --recursive $verbose" "$cur"
            elif ((positional == 0)); then
                _orvel_files "$cur"
            fi
            ;;
        daemon)
            [[ $cur == -* ]] && _orvel_words "-h --help -c --config -d --daemonize --log-file --backend $verbose" "$cur"
            ;;
        set-monitor)
            if [[ $cur == -* ]]; then
                _orvel_words "-h --help -m --mode --clear -a --animate --max-fps $transition $verbose" "$cur"
            elif ((positional == 0)); then
                _orvel_words "$(_orvel_monitor_names)" "$cur"
            elif ((positional == 1)); then
                # The first positional is an output name, which only the
                # X server knows; the second is the source.
                _orvel_files "$cur"
            fi
            ;;
        set-workspace)
            if [[ $cur == -* ]]; then
                _orvel_words "-h --help -m --mode $verbose" "$cur"
            elif ((positional == 1)); then
                # The first positional is a workspace number.
                _orvel_files "$cur"
            fi
            ;;
        query)
            if [[ $cur == -* && $nested == current ]]; then
                _orvel_words "-h --help --path $verbose" "$cur"
            elif [[ $cur == -* ]]; then
                _orvel_words "-h --help $verbose" "$cur"
            elif [[ -z $nested ]]; then
                _orvel_words "monitors current" "$cur"
            fi
            ;;
        watch)
            if [[ $cur == -* ]]; then
                _orvel_words "-h --help --json $verbose" "$cur"
            else
                _orvel_words "wallpaper workspace slideshow animation outputs reload" "$cur"
            fi
            ;;
        next | prev)
            [[ $cur == -* ]] && _orvel_words "-h --help -o --monitor $transition $verbose" "$cur"
            ;;
        random | reload | restore | status | pause | resume | toggle | clear-cache)
            [[ $cur == -* ]] && _orvel_words "-h --help $verbose" "$cur"
            ;;
    esac
    return 0
}

complete -F _orvel orvel
