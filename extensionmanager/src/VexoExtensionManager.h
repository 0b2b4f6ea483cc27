#pragma once

// The C interface the extension manager's library exports to the other
// libraries of the process. Call it only between the manager's start-up and
// its shutdown. The *_private record functions use the engine's per-request
// allocator: obtain and release records within one request.

#define VEM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vem_extension_info
{
    char* extension_id;
    char* extension_name;
    char* version;
    char* author;
    char* copyright;
    char* expected_name; /* "[NOT SPECIFIED]" when none was given */
    int order;
    char* full_path;
    int is_loaded;
    int is_enabled;
    char* loaded_error_message;
    char* enabled_error_message;
} vem_extension_info;

/* 1 when a managed extension with this engine-extension name is loaded
   (or enabled); 0 otherwise. */
VEM_EXPORT int is_extension_loaded(const char* name);
VEM_EXPORT int is_extension_enabled(const char* name);
/* 1 when found (and then changed), 0 when not found. Only the registry and
   the status text change; nothing is loaded or unloaded. */
VEM_EXPORT int set_extension_enabled(const char* name);
VEM_EXPORT int set_extension_disabled(const char* name, const char* reason);
/* The registry object (a VexoExtensionsDB), for C++ callers. */
VEM_EXPORT void* get_extensions_db(void);

VEM_EXPORT vem_extension_info* vem_get_extension_info_by_id_private(const char* id);
VEM_EXPORT vem_extension_info* vem_get_extension_info_by_name_private(const char* name);
/* Null-terminated, in load order. */
VEM_EXPORT vem_extension_info** vem_get_extensions_info_private(void);
VEM_EXPORT void vem_free_extension_info_private(vem_extension_info* info);
VEM_EXPORT void vem_free_extensions_info_private(vem_extension_info** infos);

/* Warm starts. In a pool's template process (started by the enabler with a
   control channel), 1 from the manager's start-up until the process forks;
   0 in every other process, forked ones included. A managed extension that
   runs threads starts none in a template: it registers a callback that the
   manager calls in each forked process, on its one thread, before the
   process returns into the host's start-up and serves; and may register a
   check that the template asks between orders, whose true answer ends the
   template (a restart of all PHP processes, say). Both are called on the
   engine's start-up thread; register them from module start-up. */
VEM_EXPORT int vem_warm_start_template(void);
VEM_EXPORT void vem_warm_start_on_child(void (*callback)(void));
VEM_EXPORT void vem_warm_start_end_check(int (*check)(void));

#ifdef __cplusplus
}
#endif
