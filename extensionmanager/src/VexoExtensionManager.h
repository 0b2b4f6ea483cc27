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

#ifdef __cplusplus
}
#endif
