# The fleet's arrivals: control connections the cloud accepted per 100 ms
# (bars) and the devices connected so far (line), at the first connect and
# after the cloud's restart.
#   gnuplot -e "datafile='chart.dat'; outfile='chart.png'; agents=1000; ready=0.9" chart.gp
# ready: seconds from SIGTERM until the restarted cloud served again.
if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
  set terminal pngcairo size 1100,800 font ",10"
} else {
  set terminal png size 1100,800
}
set output outfile
set multiplot layout 2,1 title sprintf("kestrel fleet: %d agents, one kestrel-devcloud, loopback", agents)
set style fill solid 0.7 noborder
set boxwidth 0.1 absolute
set grid ytics
set key top left
set ylabel "arrivals per 100 ms"
set y2label "connected"
set y2range [0:agents * 1.05]
set y2tics
set ytics nomirror
set yrange [0:*]
set xrange [0:*]

set title "first connect (enrollment, then the control channel); time since the first agent started"
set xlabel "s"
plot datafile index 0 using ($1 + 0.05):2 with boxes title "arrivals per 100 ms", \
     '' index 0 using ($1 + 0.1):3 axes x1y2 with lines lw 2 title "connected"

set title "after the restart; time since SIGTERM to the cloud (dashed: the restarted cloud serves)"
if (exists("ready")) set arrow 1 from first ready, graph 0 to first ready, graph 1 nohead dt 2 lw 2
plot datafile index 1 using ($1 + 0.05):2 with boxes title "arrivals per 100 ms", \
     '' index 1 using ($1 + 0.1):3 axes x1y2 with lines lw 2 title "connected"
unset multiplot
