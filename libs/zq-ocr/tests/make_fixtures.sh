#!/bin/sh
# Page fixtures of the scan tests, made from Debian tools: lines of English and Bengali drawn
# with pango-view in the Noto fonts at 300 dpi, a JPEG copy, PDFs of several pages made with
# ImageMagick, a PNG named .jpg, a PDF without pages, a damaged PDF and ten mixed pages.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
printf 'The quick brown fox jumps over the lazy dog.\nPack my box with five dozen liquor jugs.\nSphinx of black quartz, judge my vow.\n' > en.txt
printf 'আমার সোনার বাংলা\nআমি তোমায় ভালোবাসি\nচিরদিন তোমার আকাশ\n' > bn.txt
pango-view -q --dpi=300 --font='Noto Sans 12' --margin=80 --background=white --foreground=black -o en.png en.txt
pango-view -q --dpi=300 --font='Noto Sans Bengali 12' --margin=80 --background=white --foreground=black -o bn.png bn.txt
convert en.png -background white -flatten -quality 92 en.jpg
cp en.png png-inside.jpg
convert en.png bn.png en.png bn.png en.png -units PixelsPerInch -density 300 five.pdf
convert -size 2480x3508 xc:white -units PixelsPerInch -density 300 a4.pdf
convert -size 40x40 xc:white -duplicate 49 -units PixelsPerInch -density 72 fifty.pdf
printf '%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%%%EOF\n' > nopages.pdf
{ printf '%%PDF-1.4\n'; head -c 3000 en.png; } > damaged.pdf
printf 'plain words\n' > notes.txt
# Ten pages of Bengali above English for the benchmark against the tesseract program.
convert bn.png en.png -background white -gravity west -append mixed.png
convert mixed.png mixed.png mixed.png mixed.png mixed.png mixed.png mixed.png mixed.png mixed.png mixed.png \
  -units PixelsPerInch -density 300 ten.pdf
touch stamp
