<?php
// The engine extensions that the extension manager manages, as the
// utilities extension reports them.
header('Content-Type: text/html; charset=utf-8');
$columns = ['extension_id', 'extension_name', 'version', 'order', 'is_loaded', 'is_enabled', 'full_path',
            'loaded_error_message', 'enabled_error_message'];
$extensions = function_exists('vem_get_extensions_info') ? vem_get_extensions_info() : null;
function cell($value): string
{
    if (is_bool($value)) {
        return $value ? 'yes' : 'no';
    }
    return htmlspecialchars((string)$value);
}
?>
<!DOCTYPE html>
<html>
<head><title>Vexo Server: managed extensions</title></head>
<body>
<h1>Managed engine extensions</h1>
<?php if ($extensions === null): ?>
<p>The utilities extension is not loaded in this PHP process.</p>
<?php elseif (!$extensions): ?>
<p>The extension manager manages no extension.</p>
<?php else: ?>
<table border="1" cellpadding="4">
<tr><?php foreach ($columns as $column): ?><th><?= htmlspecialchars($column) ?></th><?php endforeach; ?></tr>
<?php foreach ($extensions as $extension): ?>
<tr><?php foreach ($columns as $column): ?><td><?= cell($extension[$column]) ?></td><?php endforeach; ?></tr>
<?php endforeach; ?>
</table>
<?php endif; ?>
<p><a href="index.php">Start page</a></p>
</body>
</html>
