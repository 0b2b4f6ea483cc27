--TEST--
Under the command-line SAPI the configuration functions warn and answer false, and the information page has no row
--FILE--
<?php
var_dump(vexo_is_configuration_changed());
var_dump(vexo_set_configuration_changed());
ob_start();
phpinfo(INFO_MODULES);
var_dump(str_contains(ob_get_clean(), 'Running'));
?>
--EXPECTF--
Warning: VexoUtils: SAPI not supported in %s on line %d
bool(false)

Warning: VexoUtils: SAPI not supported in %s on line %d
bool(false)
bool(false)
