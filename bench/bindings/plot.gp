# plot.gp - the bindings' figures as one picture; bench/bindings/run.sh runs it as
#   gnuplot -e "dir='build/bench'" bench/bindings/plot.gp
# Reads dir/bindings.csv (Python's three rows first, then spdlog's six), writes
# dir/bindings.png.

if (!exists("dir")) dir = "build/bench"
figures = dir."/bindings.csv"

set terminal pngcairo size 1600,760 font ",11" noenhanced
set output dir."/bindings.png"
set datafile separator ","
set datafile columnheaders
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.7 border -1
set boxwidth 0.9
set grid ytics
set logscale y
set yrange [1000:*]
set ylabel "records of 100 bytes per second"
set key top left
set xtics rotate by -30 left
set bmargin 9
set rmargin 16
set multiplot layout 1,2 title "Records per second, one process and eight on one file (medians)"

set title "Python logging"
plot figures every ::0::2 using 3:xtic(2) title "1 process" lc rgb "#4a7ab5", \
     '' every ::0::2 using 4 title "8 processes" lc rgb "#6aa84f"

set title "spdlog"
plot figures every ::3::8 using 3:xtic(2) title "1 process" lc rgb "#4a7ab5", \
     '' every ::3::8 using 4 title "8 processes" lc rgb "#6aa84f"

unset multiplot
