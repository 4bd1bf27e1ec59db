/*
 * Turns the downloaded monster list into records. The text is split into lines,
 * splitMonsterDataBlocks gathers them into one string per monster, and parseMonsterList takes four
 * elements out of each string by pattern. A single bad block throws before buildMonsterListFile
 * writes, so the cached file is then left as it was.
 */
#include "gamedata/monster_list.h"

#include "core/errors.h"
#include "core/printed_form.h"
#include "gamedata/cache_files.h"
#include "gamedata/data_sources.h"
#include "core/regex.h"

namespace brassvane::gamedata {

std::vector<std::string> splitMonsterDataBlocks(const std::vector<std::string>& lines,
                                                std::vector<std::string> pending) {
  std::vector<std::string> blocks;
  for (const std::string& line : lines) {
    // The closing tag is tested first.
    if (line == "</monsterdata>") {
      // Closing a block does not require an opening line: whatever was collected since the last
      // closing tag becomes the block.
      std::string block;
      for (const std::string& p : pending) block += p;
      blocks.push_back(block + line);
      pending.clear();
    } else if (line == "<monsterdata>") {
      // Starting afresh drops the lines collected so far, such as a file header or a block that
      // was never closed. Lines still pending at the end of the input give no block.
      pending.assign(1, line);
    } else {
      pending.push_back(line);
    }
  }
  return blocks;
}

std::vector<TextRecord> parseMonsterList(std::string_view text) {
  struct Element {
    const char* key;
    const char* tag;
    CompiledRegex pattern;
  };
  // The record key and the tag differ for two entries: "name" comes from actual_name, and
  // "description" from name. "<name>" cannot match within "<actual_name>", because the bracket
  // must stand right before it.
  static const Element elements[] = {
      {"name", "actual_name", CompiledRegex("<actual_name>([^<]*)</actual_name>")},
      {"command", "command", CompiledRegex("<command>([^<]*)</command>")},
      {"category", "category", CompiledRegex("<category>([^<]*)</category>")},
      {"description", "name", CompiledRegex("<name>([^<]*)</name>")},
  };
  std::vector<TextRecord> monsters;
  std::vector<std::string> blocks = splitMonsterDataBlocks(splitLines(text));
  monsters.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    TextRecord monster;
    for (const Element& element : elements) {
      auto matches = element.pattern.matchAll(blocks[i]);
      // An empty element still counts as one match and gives an empty text; a missing or repeated
      // one fails. The block number in the message starts at 1.
      if (matches.size() != 1) {
        throw InternalError("Error parsing faxbot monster list: monster block " +
                            std::to_string(i + 1) + " has " + std::to_string(matches.size()) +
                            " <" + element.tag + "> elements, expected one");
      }
      monster.emplace_back(element.key, matches.front()[0]);
    }
    monsters.push_back(std::move(monster));
  }
  return monsters;
}

void buildMonsterListFile() {
  std::string text = load_data_file(monsterListAddress(), dataMirrorAddress("faxbot.xml"));
  writeCacheFile(kMonsterListFile, printedForm(parseMonsterList(text)));
}

}  // namespace brassvane::gamedata
