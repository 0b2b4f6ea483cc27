<?php
// The demo site's start page: who served the request, and how.
header('Content-Type: text/html; charset=utf-8');
// The engine's version banner: the extension manager shows there the
// status of the engine extensions it manages.
function engineBanner(): string
{
    ob_start();
    phpinfo(INFO_GENERAL);
    $info = ob_get_clean();
    if (!preg_match('~Scripting Language Engine:(.*?)(</td>|$)~s', $info, $match)) {
        return '';
    }
    $text = strip_tags(str_replace(['<br />', "\r"], ["\n", ''], $match[1]));
    $text = str_replace("\u{a0}", ' ', html_entity_decode($text, ENT_QUOTES | ENT_HTML5, 'UTF-8'));
    return trim($text, "\n");
}
$banner = engineBanner();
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
<h2>Engine extensions</h2>
<pre><?= htmlspecialchars($banner) ?></pre>
<p><a href="hello.php">hello.php</a> · <a href="form.php">form.php</a> · <a href="cpu.php">cpu.php</a> · <a href="extensions.php">extensions.php</a> · <a href="admin.php">admin.php</a> (loopback only)</p>
</body>
</html>
