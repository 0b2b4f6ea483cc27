<?php
// A CPU-bound page: sums square roots for a fixed number of rounds.
$n = isset($_GET['n']) ? max(1, min(10000000, (int)$_GET['n'])) : 200000;
$sum = 0.0;
for ($i = 1; $i <= $n; $i++) {
    $sum += sqrt($i);
}
printf("sum of square roots up to %d: %.3f\n", $n, $sum);
