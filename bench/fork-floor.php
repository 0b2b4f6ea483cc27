<?php
// What the kernel alone charges for replacing a PHP process by a fork:
// the parent's fork and the child's end, with no request served in
// between. Run it with the PHP command line and the modules a pool loads:
//   php bench/fork-floor.php [forks]
// The figures are processor time per fork (getrusage of the parent and
// of its reaped children), with the number of memory mappings the forked
// process had to copy.
if (!function_exists('pcntl_fork')) {
    fwrite(STDERR, "fork-floor.php: this PHP has no pcntl extension\n");
    exit(2);
}
$forks = (int)($argv[1] ?? 500);
$cpu = fn(array $r) => $r['ru_utime.tv_sec'] * 1e6 + $r['ru_utime.tv_usec']
                     + $r['ru_stime.tv_sec'] * 1e6 + $r['ru_stime.tv_usec'];
$self0 = getrusage(); $children0 = getrusage(1); $t0 = hrtime(true);
for ($i = 0; $i < $forks; $i++) {
    $pid = pcntl_fork();
    if ($pid === 0) {
        // End at once, as the kernel ends a process, without PHP's shutdown.
        posix_kill(posix_getpid(), SIGKILL);
    }
    pcntl_waitpid($pid, $status);
}
$wall = (hrtime(true) - $t0) / 1e3 / $forks;
$self = ($cpu(getrusage()) - $cpu($self0)) / $forks;
$children = ($cpu(getrusage(1)) - $cpu($children0)) / $forks;
printf("%d mappings; per fork: parent %.0f us, child %.0f us, together %.0f us of processor time; %.0f us wall\n",
       count(file('/proc/self/maps')), $self, $children, $self + $children, $wall);
