/*
 * Turns rows of product, method and ingredients into recipe records and caches them.
 * parseRecipeRow picks the record's form by the method.
 */
#include "gamedata/recipes.h"

#include "core/printed_form.h"
#include "gamedata/cache_files.h"

namespace brassvane::gamedata {

std::optional<Recipe> parseRecipeRow(const Row& row) {
  if (row.size() < 2) return std::nullopt;
  const std::string& method = row[1];
  // The size check above makes begin() + 2 valid; a row of just two fields gives no ingredients.
  std::vector<std::string> ingredients(row.begin() + 2, row.end());
  if (method == "ACOCK" || method == "SCOCK" || method == "MIX") {
    std::vector<std::pair<long long, std::string>> numbered;
    for (size_t i = 0; i < ingredients.size(); ++i) {
      numbered.emplace_back(static_cast<long long>(i + 1), ingredients[i]);
    }
    // The numbered list is stored as text within the record, so buildRecipesFile prints it a
    // second time. Ingredients "a" and "b" are paired with 1 and 2.
    return Recipe{row[0], {{"type", "cocktailcrafting"}, {"ingredients", printedForm(numbered)}}};
  }
  if ((method == "BSTILL" || method == "MSTILL") && ingredients.size() == 1) {
    return Recipe{row[0], {{"type", "still"}, {"ingredient", printedText(ingredients[0])}}};
  }
  return std::nullopt;
}

void buildRecipesFile() {
  auto recipes = loadDataFileRows<Recipe>("concoctions.txt", parseRecipeRow);
  writeCacheFile(kRecipesFile, printedForm(recipes));
}

}  // namespace brassvane::gamedata
