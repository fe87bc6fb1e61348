# fish completion for orvel

set -l orvel_commands set next prev random list daemon reload restore status pause resume toggle clear-cache query set-monitor set-workspace watch

function __orvel_modes
    printf '%s\t%s\n' \
        fill 'cover the screen, cropping the overflow' \
        fit 'show the whole image, bars on the sides' \
        stretch 'fill the screen, ignoring the aspect ratio' \
        center 'natural size, centred' \
        tile 'natural size, repeated from the top left'
end

# Sources and configuration files are paths: no completion by default,
# files and directories where a path is expected.
complete -c orvel -f

# Top level; -h and -v are accepted after the sub-command too.
complete -c orvel -s h -l help -d 'Print help'
complete -c orvel -s v -l verbose -d 'Enable verbose logging'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -s V -l version -d 'Print version'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -s q -l quiet -d 'Print no informational output, only errors'

complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a set -d 'Set a wallpaper from a file, directory, or URL'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a next -d 'Advance to the next image in the playlist'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a prev -d 'Go back to the previous image in the playlist'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a random -d 'Show a random image of the playlist (needs the daemon)'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a list -d 'List images from a source (directory, GitHub, URL)'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a daemon -d 'Start the daemon'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a reload -d 'Reload configuration'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a restore -d 'Put back the wallpaper last set, from the screen record (for .xinitrc; no daemon needed)'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a status -d "Get current status (the daemon's when one runs, and the playlist)"
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a pause -d 'Pause animations and slideshow'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a resume -d 'Resume animations and slideshow'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a toggle -d 'Toggle pause state'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a clear-cache -d "Delete the daemon's downloaded images"
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a query -d 'Query daemon information'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a set-monitor -d 'Set wallpaper for a specific monitor'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a set-workspace -d 'Set the wallpaper of a workspace: now if it is on screen, else when it is shown'
complete -c orvel -n "not __fish_seen_subcommand_from $orvel_commands" -a watch -d "Print the daemon's events as they come, until interrupted"

# watch [KINDS...]
complete -c orvel -n "__fish_seen_subcommand_from watch" -x -a 'wallpaper workspace slideshow animation outputs reload'
complete -c orvel -n "__fish_seen_subcommand_from watch" -l json -d "Print each event as the daemon's JSON line"

# set SOURCE
complete -c orvel -n "__fish_seen_subcommand_from set" -F
complete -c orvel -n "__fish_seen_subcommand_from set" -s m -l mode -x -a '(__orvel_modes)' -d 'Scaling mode'
complete -c orvel -n "__fish_seen_subcommand_from set" -s o -l monitor -x -d 'Target monitor (default: all)'
complete -c orvel -n "__fish_seen_subcommand_from set" -s r -l random -d 'Shuffle images when source is a directory'
complete -c orvel -n "__fish_seen_subcommand_from set list" -s R -l recursive -d 'Include images in subdirectories'
complete -c orvel -n "__fish_seen_subcommand_from set" -s i -l interval -x -a '30s 5m 10m 30m 1h' -d 'Auto-rotate interval'
complete -c orvel -n "__fish_seen_subcommand_from set" -s a -l animate -d 'Play an animated GIF, APNG or WebP; without it only its first frame is shown'
complete -c orvel -n "__fish_seen_subcommand_from set" -l max-fps -x -d 'Max FPS for animations (default: 60)'
complete -c orvel -n "__fish_seen_subcommand_from set" -l span -d 'One picture over the whole screen instead of a copy on each monitor'

# The commands that change the picture take a transition.
set -l orvel_transition_commands set next prev set-monitor
complete -c orvel -n "__fish_seen_subcommand_from $orvel_transition_commands" -l transition -x \
    -a 'none fade wipe wipe:left wipe:right wipe:up wipe:down grow' -d 'Transition to the new picture'
complete -c orvel -n "__fish_seen_subcommand_from $orvel_transition_commands" -l transition-duration -x \
    -a '150ms 300ms 500ms 1s' -d 'Length of the transition'
complete -c orvel -n "__fish_seen_subcommand_from $orvel_transition_commands" -l transition-step-rate -x \
    -d 'Steps per second of the transition'

# list SOURCE
complete -c orvel -n "__fish_seen_subcommand_from list" -F

# daemon
complete -c orvel -n "__fish_seen_subcommand_from daemon" -s c -l config -r -F -d 'Path to config file'
complete -c orvel -n "__fish_seen_subcommand_from daemon" -s d -l daemonize -d 'Start in the background once ready'
complete -c orvel -n "__fish_seen_subcommand_from daemon" -l log-file -r -F -d "Append the daemon's log to this file"
complete -c orvel -n "__fish_seen_subcommand_from daemon" -l backend -x -a 'auto x11 wayland' -d 'Display server to draw on'

# query monitors|current
complete -c orvel -n "__fish_seen_subcommand_from query; and not __fish_seen_subcommand_from monitors current" \
    -a monitors -d 'List connected monitors (JSON)'
complete -c orvel -n "__fish_seen_subcommand_from query; and not __fish_seen_subcommand_from monitors current" \
    -a current -d 'Current wallpaper info (JSON); without a daemon, what the screen record says'
complete -c orvel -n "__fish_seen_subcommand_from query; and __fish_seen_subcommand_from current" \
    -l path -d 'Print only the local file each output shows, one line per output'

# set-monitor MONITOR SOURCE and set-workspace N SOURCE: the output name or
# workspace number comes first, so paths are offered once it has been given.
# The arguments are the command and how many of its positional words come
# before the one being completed.
function __orvel_wants_positional
    set -l words (commandline -opc)
    set -l after 0
    set -l positional 0
    set -l skip 0
    for word in $words[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        if test $after -eq 0
            test "$word" = $argv[1]; and set after 1
            continue
        end
        switch $word
            case -m --mode --max-fps
                set skip 1
            case '-*'
            case '*'
                set positional (math $positional + 1)
        end
    end
    test $after -eq 1 -a $positional -eq $argv[2]
end
complete -c orvel -n "__fish_seen_subcommand_from set-monitor; and __orvel_wants_positional set-monitor 1" -F
complete -c orvel -n "__fish_seen_subcommand_from set-monitor" -s m -l mode -x -a '(__orvel_modes)' -d 'Scaling mode'
complete -c orvel -n "__fish_seen_subcommand_from set-monitor" -l clear -d "Show the whole screen's wallpaper again"
complete -c orvel -n "__fish_seen_subcommand_from set-monitor" -s a -l animate -d 'Play an animation on this monitor'
complete -c orvel -n "__fish_seen_subcommand_from set-monitor" -l max-fps -x -d 'Max FPS for animations (default: 60)'

# The outputs' names: the daemon's list when one runs, else xrandr's.
function __orvel_monitor_names
    set -l names (orvel query monitors 2>/dev/null | string replace -rf '^\s*"name": "(.*)",?$' '$1')
    test -n "$names"; or set names (xrandr --listactivemonitors 2>/dev/null | awk 'NR > 1 { print $NF }')
    printf '%s\n' $names
end
complete -c orvel -n "__fish_seen_subcommand_from set-monitor; and __orvel_wants_positional set-monitor 0" -x \
    -a '(__orvel_monitor_names)'
complete -c orvel -n "__fish_seen_subcommand_from next prev" -s o -l monitor -x -a '(__orvel_monitor_names)' \
    -d "Step only that monitor's own slideshow"

# set-workspace N SOURCE
complete -c orvel -n "__fish_seen_subcommand_from set-workspace; and __orvel_wants_positional set-workspace 1" -F
complete -c orvel -n "__fish_seen_subcommand_from set-workspace" -s m -l mode -x -a '(__orvel_modes)' -d 'Scaling mode'
