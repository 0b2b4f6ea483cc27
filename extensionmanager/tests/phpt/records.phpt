--TEST--
Records of managed extensions come from the manager within a request; with none managed, the list holds only its end
--FILE--
<?php
var_dump(vem_probe_records());
var_dump(vem_probe_record('unknown'));
?>
--EXPECT--
array(0) {
}
NULL
