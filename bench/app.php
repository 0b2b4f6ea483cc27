<?php
// A small application page for the bench: autoloaded classes, a session,
// a JSON catalogue filtered and sorted, an escaped HTML page. The bench's
// clients keep no cookies, so each PHP process keeps one session of its own
// (a new session for every request would fill the session folder and slow
// every round down more than the last).
spl_autoload_register(function (string $class) {
    require __DIR__ . '/app/' . $class . '.php';
});
ini_set('session.use_strict_mode', '0');
session_id('bench' . getmypid());
session_start();
$_SESSION['visits'] = ($_SESSION['visits'] ?? 0) + 1;
$catalog = new Catalog(__DIR__ . '/app/catalog.json');
$tags = $catalog->tags();
$tag = in_array($_GET['tag'] ?? '', $tags, true) ? $_GET['tag'] : $tags[0];
echo View::page('Catalogue: ' . $tag, $tags, $tag, $catalog->byTag($tag, 40), $_SESSION['visits']);
