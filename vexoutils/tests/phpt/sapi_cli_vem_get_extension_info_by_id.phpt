--TEST--
Under the command-line SAPI vem_get_extension_info_by_id ends the script
--FILE--
<?php
echo "before\n";
var_dump(vem_get_extension_info_by_id('utils'));
echo "not reached\n";
?>
--EXPECTF--
before

Fatal error: VexoUtils: SAPI not supported in %s on line %d
