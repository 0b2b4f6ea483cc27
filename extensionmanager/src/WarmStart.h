#pragma once

struct _zend_extension;

// The template half of warm starts. A PHP process that the enabler starts
// as a pool's template finds its control channel named in the environment;
// once the engine has started completely (every extension, the opcode
// cache's shared memory) it serves no request but forks a new PHP process
// for each order that arrives on the channel. The forked process returns
// from the engine's start-up and enters the host's FastCGI loop like a
// freshly started one.
//
// Everything runs on the engine's start-up thread, before any request.
namespace vem {

// Reads and removes the channel variable; from here on the process knows
// whether it is a template. Called first in the manager's start-up, before
// the managed extensions start (they ask vem_warm_start_template()).
// `managerIsLast`: no engine extension follows the manager in the engine's
// list, so none starts after it.
void noteWarmStart(bool managerIsLast);

// At the end of a successful start-up: arranges for the orders to be
// served after the engine's post-start-up callbacks, those of engine
// extensions that start after the manager included. Does nothing in a
// process that is no template.
void armWarmStart();

} // namespace vem
