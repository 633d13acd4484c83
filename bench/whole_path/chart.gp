# The chart of one run: throughput each way (median, whiskers from the
# slowest to the fastest round) and CPU seconds per GiB on each side.
#   gnuplot -e "datafile='chart.dat'; outfile='chart.png'; title='...'" chart.gp
if (!exists("title")) title = "kestrel whole-path benchmark"
if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
  set terminal pngcairo size 1100,800 font ",10"
} else {
  set terminal png size 1100,800
}
set output outfile
set multiplot layout 2,1 title title
set style data histograms
set style fill solid 0.8 border -1
set grid ytics
set key top right
set yrange [0:*]

set title "throughput of one connection (MB/s, median of the rounds; whiskers min-max)"
set style histogram errorbars gap 2 lw 1
plot datafile using 2:3:4:xtic(1) title "entry -> service", \
     '' using 5:6:7 title "service -> entry"

set title "CPU seconds per GiB moved (median of the rounds)"
set key top left
set style histogram clustered gap 2
plot datafile using 8:xtic(1) title "device side, in", \
     '' using 9 title "device side, out", \
     '' using 10 title "cloud side, in", \
     '' using 11 title "cloud side, out"
unset multiplot
