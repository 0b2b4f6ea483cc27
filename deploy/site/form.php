<?php
// Echoes what was posted, with the body's length and MD5.
header('Content-Type: text/plain; charset=utf-8');
$body = file_get_contents('php://input');
printf("method: %s\nlength: %d\nmd5: %s\n", $_SERVER['REQUEST_METHOD'], strlen($body), md5($body));
foreach ($_POST as $name => $value) {
    printf("%s = %s\n", $name, is_array($value) ? json_encode($value) : $value);
}
