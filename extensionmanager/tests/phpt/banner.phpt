--TEST--
The manager is started and its status text ends its line of the engine's banner
--FILE--
<?php
var_dump(in_array('Vexo Extension Manager', get_loaded_extensions(true), true));
ob_start();
phpinfo(INFO_GENERAL);
$info = ob_get_clean();
preg_match('/^    with Vexo Extension Manager.*$/m', $info, $line);
echo $line[0], "\n";
?>
--EXPECT--
bool(true)
    with Vexo Extension Manager v5.1, Copyright (c) 2026 Vexo Server Project, by Vexo Server Project
