--TEST--
Start-up writes its problems to vem.log in the directory of vexo.log_dir
--FILE--
<?php
$log = file_get_contents(get_cfg_var('vexo.log_dir') . '/vem.log');
foreach (explode("\n", trim($log)) as $line) {
    if (str_contains($line, 'load order file')) {
        echo preg_replace('/^\[[^]]*\] \[VexoExtensionManager\.cpp:\d+/', '[...', $line), "\n";
        break;
    }
}
?>
--EXPECT--
[...(vexo_extension_manager_startup)] problem with load order file : vexo_extension_manager.load_order_file not specified, will load by order of declarations in INI files 
