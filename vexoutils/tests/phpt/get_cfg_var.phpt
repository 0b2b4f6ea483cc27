--TEST--
vexo_get_cfg_var prefers the system INI files over php.ini, and answers false for a directive set nowhere
--FILE--
<?php
var_dump(vexo_get_cfg_var('vexo.shared'));         // in both: the scan directory wins
var_dump(get_cfg_var('vexo.shared'));               // the engine sees php.ini only
var_dump(vexo_get_cfg_var('vexo.php_ini_only'));
var_dump(vexo_get_cfg_var('vexo.nowhere'));
var_dump(vexo_get_cfg_var("vexo.shared\0x"));      // no name holds a NUL
var_dump(vexo_get_cfg_var(42));                     // converted to "42"
$name = 7;
vexo_get_cfg_var($name);
var_dump($name);                                    // the caller's variable is untouched
try {
    vexo_get_cfg_var();
} catch (ArgumentCountError $e) {
    echo $e->getMessage(), "\n";
}
try {
    vexo_get_cfg_var('a', 'b');
} catch (ArgumentCountError $e) {
    echo $e->getMessage(), "\n";
}
try {
    vexo_get_cfg_var(new stdClass);
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
?>
--EXPECT--
string(9) "from-scan"
string(12) "from-php-ini"
string(13) "php-ini-value"
bool(false)
bool(false)
bool(false)
int(7)
vexo_get_cfg_var() expects exactly 1 argument, 0 given
vexo_get_cfg_var() expects exactly 1 argument, 2 given
Object of class stdClass could not be converted to string
