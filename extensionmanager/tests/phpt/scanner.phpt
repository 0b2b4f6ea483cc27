--TEST--
The system INI scanner reads the scan directory's *.ini files, the later file winning, and pushes values into INI entries
--FILE--
<?php
var_dump(vem_probe_scanned('vexo.shared'));     // b.ini after a.ini
var_dump(vem_probe_scanned('vexo.upper'));      // c.INI: not *.ini
var_dump(vem_probe_scanned('vexo.text'));       // d.txt
var_dump(vem_probe_scanned('vds.'));            // 4 characters
var_dump(vem_probe_scanned('vds.enable'));      // php.ini syntax: On is "1"
var_dump(vem_probe_scanned('vexo.log_dir'));    // only in php.ini
var_dump(vem_probe_lookup('vexo.log_dir') === get_cfg_var('vexo.log_dir'));
var_dump(vem_probe_lookup('vexo.nowhere'));
var_dump(vem_probe_path('vem.log', 4) === get_cfg_var('vexo.log_dir') . '/vem.log');
var_dump(vem_probe_path('/var/log/x.log', 4));
var_dump(vem_probe_path('x.log', 5));           // vexo.data_dir is nowhere
var_dump(ini_get('vexo.probe_level'));          // pushed through the change handler
var_dump(ini_get('vexo.probe_colour'));         // "bad" was refused: the default stays
?>
--EXPECT--
string(6) "from-b"
NULL
NULL
NULL
string(1) "1"
NULL
bool(true)
NULL
bool(true)
string(14) "/var/log/x.log"
NULL
string(1) "7"
string(4) "grey"
