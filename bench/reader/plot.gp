# plot.gp - the reader's figures as one picture; bench/reader/run.sh runs it as
#   gnuplot -e "dir='build/bench'" bench/reader/plot.gp
# Reads dir/reader.csv, writes dir/reader.png.

if (!exists("dir")) dir = "build/bench"
figures = dir."/reader.csv"

set terminal pngcairo size 1400,700 font ",11"
set output dir."/reader.png"
set datafile separator ","
set datafile columnheaders
set style fill solid 0.6 border -1
set boxwidth 0.7
set grid ytics
set xtics rotate by -40 left
set multiplot layout 1,2 title "tarnwheel-read on logs made by libtarnwheel.so, page-cached, to /dev/null"

label(c) = sprintf("%d MiB %s %s", column(1), stringcolumn(2), stringcolumn(3))

set title "Time as a ratio to cat of the same file, median of the rounds"
set ylabel "ratio to cat"
set yrange [0:*]
plot figures using 0:5:xtic(label(0)) with boxes lc rgb "#4a7ab5" notitle, \
     3 with lines dt 2 lw 2 lc rgb "red" title "target: at most 3"

set title "Peak memory (resident set, sampled)"
set ylabel "MiB"
plot figures using 0:7:xtic(label(0)) with boxes lc rgb "#6aa84f" notitle, \
     64 with lines dt 2 lw 2 lc rgb "red" title "bound: 64 MiB"

unset multiplot
