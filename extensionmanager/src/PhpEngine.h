#pragma once

// The PHP engine's published extension interface, as seen from C++. Every
// source of the extension that talks to the engine includes this header
// instead of the engine's own ones.

// The engine's headers use ZEND_EXT_API without defining it.
#ifndef ZEND_EXT_API
#define ZEND_EXT_API ZEND_DLEXPORT
#endif

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "zend_extensions.h"
#include "zend_ini.h"
#include "zend_ini_scanner.h"
#include "zend_llist.h"
}
