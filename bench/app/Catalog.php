<?php
// The bench application's model: a product catalogue read from JSON.
final class Catalog
{
    /** @var array<int, array{id:int, name:string, price:float, tags:string[]}> */
    private array $products;

    public function __construct(string $file)
    {
        $this->products = json_decode(file_get_contents($file), true, 8, JSON_THROW_ON_ERROR);
    }

    /** The products carrying $tag, cheapest first, at most $limit. */
    public function byTag(string $tag, int $limit): array
    {
        $found = array_filter($this->products, fn (array $p) => in_array($tag, $p['tags'], true));
        usort($found, fn (array $a, array $b) => $a['price'] <=> $b['price'] ?: $a['id'] <=> $b['id']);
        return array_slice($found, 0, $limit);
    }

    /** @return string[] every tag, sorted */
    public function tags(): array
    {
        $tags = array_unique(array_merge(...array_column($this->products, 'tags')));
        sort($tags);
        return $tags;
    }
}
