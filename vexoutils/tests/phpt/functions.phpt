--TEST--
The module "Vexo Utils" registers its seven functions in order, each with argument information
--FILE--
<?php
var_dump(extension_loaded('Vexo Utils'));
foreach (get_extension_funcs('Vexo Utils') as $function) {
    $reflection = new ReflectionFunction($function);
    $parameters = array_map(fn($p) => $p->getType() . ' $' . $p->getName(), $reflection->getParameters());
    echo $function, '(', implode(', ', $parameters), '): ', $reflection->getReturnType(), "\n";
}
var_dump(phpversion('Vexo Utils'));
?>
--EXPECT--
bool(true)
vem_get_extension_info_by_id(string $id): array|false
vem_get_extension_info_by_name(string $name): array|false
vem_get_extensions_info(): array
vexo_is_configuration_changed(): bool
vexo_set_configuration_changed(): ?false
vexo_get_cfg_var(mixed $name): string|false
vexo_restart_php(): bool
bool(false)
