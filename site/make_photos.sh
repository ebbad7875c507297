#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the placeholder leaf photos, leaf_photo/0.jpg to 38.jpg: we have no
# photos of the leaves yet. Each is labelled with the caption the leaf page
# itself shows for that class, and carries that caption as its JPEG
# comment, which tests/photo_captions.py holds to the page's table.
# usage: site/make_photos.sh BUILD_DIR   (needs ImageMagick and DejaVu fonts)
set -eu
page=$(cd "$1" && pwd)/specimen_page
site=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$site/leaf_photo"
n=0
while [ $n -le 38 ]; do
	echo $n > "$work/state.txt"
	caption=$(cd "$work" && "$page" | sed -n 's|.*<h3>\(.*\)</h3>.*|\1|p' | sed 's/^ *//')
	# ImageMagick reads % as an escape.
	comment=$(printf '%s' "$caption" | sed 's/%/%%/g')
	if [ $n -eq 0 ]; then
		# The page puts the prompt behind its own fixed words; once will do.
		title="no leaf" caption=${caption#Please put a leaf in front of camera }
	else
		title="class $n"
	fi
	hue=$((n * 360 / 39))
	convert -size 480x360 "xc:hsl($hue,45%,78%)" -strip \
		-fill '#1d3b1d' -stroke none -draw 'roundrectangle 20,20 460,340 24,24' \
		-fill "hsl($hue,45%,92%)" -draw 'roundrectangle 28,28 452,332 20,20' \
		-font DejaVu-Sans-Bold -fill '#1d3b1d' -gravity north -pointsize 30 -annotate +0+60 "$title" \
		-font DejaVu-Sans -pointsize 24 -size 400x -background none caption:"$caption" -gravity center -compose over -composite \
		-gravity south -pointsize 18 -fill '#5a6b5a' -annotate +0+48 'placeholder photo' \
		-set comment "$comment" -quality 85 "$site/leaf_photo/$n.jpg"
	n=$((n + 1))
done
