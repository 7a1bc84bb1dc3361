# plot.gp - the benchmark's figures as one picture; tools/bench.sh runs it as
#   gnuplot -e "dir='build/bench'" bench/plot.gp
# Reads dir/percall.csv and dir/contention.csv, writes dir/bench.png.

if (!exists("dir")) dir = "build/bench"
percall = dir."/percall.csv"
contention = dir."/contention.csv"

set terminal pngcairo size 1400,1000 font ",11"
set output dir."/bench.png"
set datafile separator ","
set datafile columnheaders
set key top left
set grid
set multiplot layout 2,2 title "Tarnwheel.dll under Wine (ratios carry over; absolute times say little about Windows)"

# Block sizes are spread evenly, one column each, labelled with the table's names.
set title "Per-call time, median over rounds"
set ylabel "microseconds per call"
set logscale y
set xrange [-0.5:3.5]
plot percall using 0:4:xtic(1) with linespoints lw 2 pt 7 title "LogDataToDisk", \
     ''      using 0:5        with linespoints lw 2 pt 5 title "floor: the same calls, direct", \
     ''      using 0:6        with linespoints lw 2 pt 9 title "CreateFile append, write, close", \
     ''      using 0:7        with linespoints lw 2 pt 11 title "fopen(\"ab\"), fwrite, fclose"
unset logscale y

set title "LogDataToDisk / floor (bars: quartiles of the per-round ratios)"
set ylabel "ratio to the floor"
set yrange [0.8:1.2]
plot percall using 0:8:9:10:xtic(1) with yerrorbars lw 2 pt 7 title "LogDataToDisk / floor", \
     1.05 with lines dt 2 lw 2 lc rgb "red" title "target: at most 1.05", \
     1.0 with lines lc rgb "gray" notitle
set yrange [*:*]
set xrange [*:*]

set title "Contention: total calls per second, 1 KiB blocks"
set ylabel "calls per second, all writers"
set xlabel "writers"
set logscale x 2
set xtics (1, 2, 4, 8)
set xrange [0.85:9.5]
set yrange [0:*]
plot contention using 1:2 with linespoints lw 2 pt 7 title "processes, one file", \
     ''         using 1:4 with linespoints lw 2 pt 5 title "processes, own files", \
     ''         using 1:6 with linespoints lw 2 pt 9 dt 2 title "threads, one file", \
     ''         using 1:8 with linespoints lw 2 pt 11 dt 2 title "threads, own files"

set title "Contention: ratio to the single writer"
set ylabel "total rate / one writer's rate"
plot contention using 1:3 with linespoints lw 2 pt 7 title "processes, one file", \
     ''         using 1:5 with linespoints lw 2 pt 5 title "processes, own files", \
     ''         using 1:7 with linespoints lw 2 pt 9 dt 2 title "threads, one file", \
     ''         using 1:9 with linespoints lw 2 pt 11 dt 2 title "threads, own files", \
     0.8 with lines dt 2 lw 2 lc rgb "red" title "target for one file: at least 0.8"

unset multiplot
