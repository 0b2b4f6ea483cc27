<?php
// Administration of the PHP processes: the engine extensions the extension
// manager manages, whether the configuration changed since the running
// processes started, and a restart of every PHP process. It answers
// loopback clients only, and every action is a POST that carries the
// session's token, so that no other site can make a browser act here.
ob_start();
header('Content-Security-Policy: default-src \'none\'; style-src \'unsafe-inline\'; form-action \'self\'; frame-ancestors \'none\'');
header('X-Frame-Options: DENY');
header('Cache-Control: no-store');

function refuse(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $text, "\n";
    exit;
}

if (!in_array($_SERVER['REMOTE_ADDR'] ?? '', ['127.0.0.1', '::1', '::ffff:127.0.0.1'], true)) {
    refuse(403, 'The administration page answers loopback clients only.');
}
$available = function_exists('vexo_restart_php');
session_start();
if (empty($_SESSION['token'])) {
    $_SESSION['token'] = bin2hex(random_bytes(32));
}
$token = $_SESSION['token'];

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    $sent = $_POST['token'] ?? '';
    if (!is_string($sent) || !hash_equals($token, $sent)) {
        refuse(403, 'The form has expired or did not come from this page: reload the page and try again.');
    }
    $action = $_POST['action'] ?? '';
    if (!$available) {
        refuse(503, 'The utilities extension is not loaded in this PHP process.');
    }
    if ($action === 'restart') {
        // The restart waits until every other PHP process has ended; the
        // session stays open to the other requests meanwhile.
        session_write_close();
        $restarted = vexo_restart_php();
        session_start();
        $_SESSION['message'] = $restarted
            ? 'Every PHP process has been restarted; process ' . getmypid() . ', which carried the restart out, ended too.'
            : 'The restart could not be carried out; the utilities extension\'s log says why.';
    } elseif ($action === 'mark') {
        vexo_set_configuration_changed();
        $_SESSION['message'] = 'The configuration is marked as changed.';
    } else {
        refuse(400, 'Unknown action.');
    }
    // Back to the page, so that reloading it does not repeat the action.
    header('Location: admin.php', true, 303);
    exit;
}

$message = $_SESSION['message'] ?? null;
unset($_SESSION['message']);
$extensions = $available ? vem_get_extensions_info() : [];
$changed = $available && vexo_is_configuration_changed();
$columns = ['extension_id' => 'Id', 'extension_name' => 'Name', 'version' => 'Version', 'order' => 'Order',
            'is_loaded' => 'Loaded', 'is_enabled' => 'Enabled', 'full_path' => 'Library',
            'loaded_error_message' => 'Load error', 'enabled_error_message' => 'Enable error'];
function cell($value): string
{
    if (is_bool($value)) {
        return $value ? 'yes' : 'no';
    }
    return htmlspecialchars((string)$value);
}
header('Content-Type: text/html; charset=utf-8');
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vexo Server: administration</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; padding: 0.3em 0.6em; text-align: left; }
#message { background: #eef6e8; border: 1px solid #8b6; padding: 0.5em; }
form { display: inline-block; margin-right: 1em; }
</style>
</head>
<body>
<h1>Vexo Server administration</h1>
<?php if ($message !== null): ?>
<p id="message"><?= htmlspecialchars($message) ?></p>
<?php endif; ?>
<p>This page was served by PHP process <span id="pid"><?= getmypid() ?></span>.</p>
<?php if (!$available): ?>
<p>The utilities extension is not loaded in this PHP process.</p>
<?php else: ?>
<h2>Configuration</h2>
<p>Changed since the running PHP processes started:
<strong id="configuration-changed"><?= $changed ? 'yes' : 'no' ?></strong></p>
<form method="post" action="admin.php">
<input type="hidden" name="token" value="<?= htmlspecialchars($token) ?>">
<button type="submit" name="action" value="mark" id="mark">Mark the configuration as changed</button>
</form>
<form method="post" action="admin.php">
<input type="hidden" name="token" value="<?= htmlspecialchars($token) ?>">
<button type="submit" name="action" value="restart" id="restart">Restart all PHP processes</button>
</form>
<h2>Managed engine extensions</h2>
<?php if (!$extensions): ?>
<p>The extension manager manages no extension.</p>
<?php else: ?>
<table id="extensions">
<tr><?php foreach ($columns as $title): ?><th><?= htmlspecialchars($title) ?></th><?php endforeach; ?></tr>
<?php foreach ($extensions as $extension): ?>
<tr><?php foreach (array_keys($columns) as $key): ?><td><?= cell($extension[$key] ?? '') ?></td><?php endforeach; ?></tr>
<?php endforeach; ?>
</table>
<?php endif; ?>
<?php endif; ?>
<p><a href="index.php">Start page</a></p>
</body>
</html>
