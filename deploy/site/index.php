<?php
// The demo site's start page: who served the request, and how.
header('Content-Type: text/html; charset=utf-8');
$rows = [
    'PHP version' => PHP_VERSION,
    'Server API' => PHP_SAPI,
    'PHP process' => getmypid(),
    'Served at' => date('Y-m-d H:i:s T'),
    'Request' => ($_SERVER['REQUEST_METHOD'] ?? '') . ' ' . ($_SERVER['REQUEST_URI'] ?? ''),
    'Server software' => $_SERVER['SERVER_SOFTWARE'] ?? '',
    'Loaded extensions' => implode(', ', get_loaded_extensions()),
];
?>
<!DOCTYPE html>
<html>
<head><title>Vexo Server</title></head>
<body>
<h1>Vexo Server is serving PHP</h1>
<table>
<?php foreach ($rows as $name => $value): ?>
<tr><th align="left"><?= htmlspecialchars($name) ?></th><td><?= htmlspecialchars((string)$value) ?></td></tr>
<?php endforeach; ?>
</table>
<p><a href="hello.php">hello.php</a> · <a href="form.php">form.php</a> · <a href="cpu.php">cpu.php</a></p>
</body>
</html>
