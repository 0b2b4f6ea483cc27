#pragma once

// Where a template stands.
enum class veTemplateState {
    Starting,  // started, not ready yet
    Ready,     // takes orders
    NoManager, // a PHP without the template's half: it serves as a plain process
    Ended,     // it has ended (its status is collected), or never answered
};
