--TEST--
Under the command-line SAPI vexo_restart_php ends the script
--FILE--
<?php
echo "before\n";
var_dump(vexo_restart_php());
echo "not reached\n";
?>
--EXPECTF--
before

Fatal error: VexoUtils: SAPI not supported in %s on line %d
