// The recipe file "cache/data/recipes": cocktail-crafting and still recipes
// from the other client's "concoctions.txt".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gamedata/data_sources.h"
#include "gamedata/items.h"

namespace brassvane::gamedata {

// (product, record of (field, value) texts).
using Recipe = std::pair<std::string, TextRecord>;

// The row rule; rows of other methods, and still rows without exactly one
// ingredient, give nothing.
std::optional<Recipe> parseRecipeRow(const Row& row);

// Loads "concoctions.txt" and replaces "cache/data/recipes".
void buildRecipesFile();

}  // namespace brassvane::gamedata
