<?php
// The bench application's view: escapes and lays out what it is given.
final class View
{
    public static function e(string $text): string
    {
        return htmlspecialchars($text, ENT_QUOTES | ENT_HTML5, 'UTF-8');
    }

    public static function page(string $title, array $tags, string $current, array $products, int $visits): string
    {
        $out = '<!DOCTYPE html><html><head><meta charset="utf-8"><title>' . self::e($title) . '</title></head><body>';
        $out .= '<nav>';
        foreach ($tags as $tag) {
            $class = $tag === $current ? ' class="current"' : '';
            $out .= '<a' . $class . ' href="?tag=' . rawurlencode($tag) . '">' . self::e($tag) . '</a> ';
        }
        $out .= '</nav><table><tr><th>#</th><th>Product</th><th>Price</th></tr>';
        foreach ($products as $p) {
            $out .= sprintf('<tr><td>%d</td><td>%s</td><td>%s</td></tr>', $p['id'], self::e($p['name']),
                number_format($p['price'], 2));
        }
        return $out . '</table><p>Visits in this session: ' . $visits . '</p></body></html>';
    }
}
