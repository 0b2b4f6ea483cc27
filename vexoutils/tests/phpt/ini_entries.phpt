--TEST--
The INI entries: defaults, a value from the system's scan directory, and changeable only in the system configuration
--FILE--
<?php
foreach (['log_verbosity_level', 'use_graceful_restart', 'enable_crash_dumps', 'enable_crash_breaks',
          'cleaner_config_file'] as $name) {
    var_dump(ini_get("vexo_utils.$name"));
}
var_dump(ini_set('vexo_utils.enable_crash_dumps', '1'));
$entries = ini_get_all('vexo utils');
var_dump(array_keys($entries));
var_dump(array_unique(array_column($entries, 'access')) === [INI_SYSTEM]);
?>
--EXPECT--
string(1) "4"
string(1) "0"
string(1) "0"
string(1) "0"
string(19) "CLEANER_CONFIG_FILE"
bool(false)
array(5) {
  [0]=>
  string(30) "vexo_utils.cleaner_config_file"
  [1]=>
  string(30) "vexo_utils.enable_crash_breaks"
  [2]=>
  string(29) "vexo_utils.enable_crash_dumps"
  [3]=>
  string(30) "vexo_utils.log_verbosity_level"
  [4]=>
  string(31) "vexo_utils.use_graceful_restart"
}
bool(true)
