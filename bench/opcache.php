<?php
// Tells whether the PHP process serving the request has opcache enabled.
$status = function_exists('opcache_get_status') ? @opcache_get_status(false) : false;
echo is_array($status) && !empty($status['opcache_enabled']) ? "on" : "off";
