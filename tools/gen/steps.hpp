// The generator's steps. Each writes the definitions of its part of
// src/lib/generated.hpp to `out`, inside namespace kestrova::generated,
// where `sv` is in scope.
#pragma once

#include <ostream>

#include "gen/emit.hpp"

namespace gen {

// Product name, version, identifier, the main window record, the updater
// section's values and the package information, from config/kestrova.json.
void emit_config_record(const Inputs& in, std::ostream& out);

// The built-in pages, www/*.html, Brotli-compressed.
void emit_pages(const Inputs& in, std::ostream& out);

// The default window icon: the first icon of the bundle list, as RGBA.
void emit_icon(const Inputs& in, std::ostream& out);

// The permission tables (config/permissions/) and the access rules
// (config/access/) resolved into the tables the access authority is built from.
void emit_access_tables(const Inputs& in, std::ostream& out);

}  // namespace gen
