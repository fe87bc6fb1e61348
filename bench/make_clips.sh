#!/usr/bin/env bash
# Makes the three 60-frame animations that bench/responsiveness_bench.py
# loads, from ffmpeg's generated sources, so the benchmark needs no sample
# files and every machine gets the same clips:
#   life.gif         480x270,   25 fps, palette GIF (small frames, many delays)
#   mandelbrot.webp  640x360,   25 fps, lossy animated WebP
#   inset.apng       1920x1080, 25 fps, a still detailed background with a
#                    moving 320x240 inset (the encoder stores mostly small
#                    sub-rectangles, but every frame decodes to a full screen)
#
#     bench/make_clips.sh OUTDIR
#
# Clips already present in OUTDIR are kept.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
if ! command -v ffmpeg >/dev/null 2>&1; then
    echo "ffmpeg is not installed (Debian: apt-get install ffmpeg)" >&2
    exit 1
fi
out=$1
mkdir -p "$out"

encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
for encoder in gif libwebp_anim apng; do
    if ! grep -qw "$encoder" <<<"$encoders"; then
        echo "this ffmpeg has no $encoder encoder" >&2
        exit 1
    fi
done

make() {  # make NAME ARGS...: writes OUTDIR/NAME through a temporary file
    local name=$1
    shift
    [ -s "$out/$name" ] && return 0
    local partial="$out/.partial-$name"
    ffmpeg -hide_banner -loglevel error -nostdin -y "$@" "$partial"
    mv "$partial" "$out/$name"
}

# The palette is computed over all 60 frames, as a GIF made with care would be.
make life.gif -f lavfi \
    -i "life=s=480x270:r=25:seed=7:ratio=0.35:mold=20:life_color=#f0d060:death_color=#101830:mold_color=#6a2050" \
    -filter_complex "[0]trim=end_frame=60,split[a][b];[a]palettegen=max_colors=128[p];[b][p]paletteuse=dither=bayer" \
    -loop 0 -f gif

make mandelbrot.webp -f lavfi -i "mandelbrot=s=640x360:r=25:maxiter=2000:end_scale=0.05:end_pts=60" \
    -vf "trim=end_frame=60" -c:v libwebp_anim -lossless 0 -quality 75 -loop 0 -f webp

# Background: one frame of testsrc2 with a fine grid drawn over it, frozen
# for the whole clip; the inset moves left to right on a sine wave.
make inset.apng -f lavfi -i "testsrc2=s=1920x1080:r=25" -f lavfi -i "testsrc2=s=320x240:r=25" \
    -filter_complex "[0]trim=end_frame=1,drawgrid=w=24:h=24:t=1:c=white@0.35,loop=loop=59:size=1,setpts=N/25/TB[bg];\
[bg][1]overlay=x='(W-w)*n/59':y='(H-h)/2+(H-h)/2*sin(2*PI*n/30)':eof_action=endall,trim=end_frame=60,format=rgb24" \
    -plays 0 -f apng
