/*
 * Copies the held maps to the account's settings object and back. Storing compares a printed
 * triple with the last one stored, then fetches the whole object, exchanges one member and posts
 * it all, so the other members survive. Loading checks the entry's shape, compares turn counts,
 * narrows from character to ascension to day, and only then replaces the held maps.
 * storeStateOnServer and loadStateJSON both throw when no state is held.
 */
#include "state/server_mirror.h"

#include <stdexcept>
#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/printed_reader.h"
#include "core/settings.h"
#include "state/api_info.h"
#include "client/page_fetch.h"
#include "state/state_variables.h"

namespace brassvane::state {

namespace {

// Gives the caller its own copy, so later changes of the cell do not show in it.
HeldState heldState(const RefType& ref) {
  std::optional<HeldState> held = getStateVar(ref).get();
  if (!held) throw InternalError("No state held for this session");
  return *held;
}

JsonValue fetchSettingsObject(const RefType& ref) {
  JsonValue settings = readJson(client::getPageText(settingsFetchPath(), ref));
  // Must fail before storeStateOnServer rebuilds the object from its members, or the post would
  // replace the account's settings with an incomplete set.
  if (!settings.isObject()) throw std::runtime_error("Settings from the server are not a JSON object");
  return settings;
}

// The entry's member `group`, which must be present; its member `name` likewise.
const std::string& entryText(const JsonValue& entry, const char* group, const char* name) {
  // A missing group and a missing member end in the same error. checkEntryShape must have run on
  // the entry first, because the dereference at the end relies on it.
  const JsonValue* g = entry.find(group);
  const JsonValue* v = g ? g->find(name) : nullptr;
  if (!v) {
    throw std::runtime_error(std::string("Server settings entry has no ") + group + "." + name);
  }
  return *v->getString();  // Shape checked: every member is a string.
}

// The map is printed text inside a JSON string, so it needs a second parse with the printed-form
// reader.
StateMap entryMap(const JsonValue& entry, const char* group) {
  const std::string& text = entryText(entry, group, "state");
  auto map = readValueMaybe<StateMap>(text);
  if (!map) throw std::runtime_error(std::string("Server settings entry ") + group + ".state is not a printed map");
  return *map;
}

// Visits every group, including ones the loader does not use, so a single non-string value rejects
// the whole entry: {"day":{"state":5}} fails with "day.state" in the message.
void checkEntryShape(const JsonValue& entry) {
  const JsonObject* groups = entry.getObject();
  if (!groups) throw std::runtime_error("Server settings entry is not a JSON object");
  for (const JsonMember& group : *groups) {
    const JsonObject* members = group.value.getObject();
    if (!members) throw std::runtime_error("Server settings entry member " + group.name + " is not an object");
    for (const JsonMember& m : *members) {
      if (!m.value.isString()) {
        throw std::runtime_error("Server settings entry value " + group.name + "." + m.name +
                                 " is not a string");
      }
    }
  }
}

}  // namespace

std::string settingsFetchPath() {
  // The plus signs stand for spaces in the query; storeStateOnServer sends the same words with
  // plain spaces as a form field.
  return "/actionbar.php?action=fetch&for=brassvane+" + programVersion + "+by+Orvel&format=json";
}

// Fight variables are left out here just as in makeStateJSON, so a change to those alone keeps the
// triple equal and causes no store.
std::string storedStateTriple(const StateMaps& maps) {
  return "(" + printedForm(maps.character) + "," + printedForm(maps.ascension) + "," +
         printedForm(withoutFightVariables(maps.day)) + ")";
}

JsonValue makeStateJSON(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  HeldState held = heldState(ref);
  // Also the first half of "ascension-day": ascension 12 on day 3 gives "12-3", which
  // loadStateJSON builds again from the current status to compare.
  std::string ascension = info.ascension().text();
  return JsonValue::object({
      {"character", JsonObjectBuilder()
                        .addString("name", info.name())
                        .addString("state", printedForm(held.second.character))
                        .build()},
      {"ascension", JsonObjectBuilder()
                        .addString("ascension", ascension)
                        .addString("state", printedForm(held.second.ascension))
                        .build()},
      {"day", JsonObjectBuilder()
                  .addString("ascension-day", ascension + "-" + info.daysThisRun().text())
                  .addString("state", printedForm(withoutFightVariables(held.second.day)))
                  .build()},
      {"timestamp", JsonObjectBuilder().addString("turnsplayed", info.turnsPlayed().text()).build()},
  });
}

void storeStateOnServer(const RefType& ref) {
  HeldState held = heldState(ref);
  std::string triple = storedStateTriple(held.second);
  SessionDataType& session = refSessionData(ref);
  // The triple holds no separate turn count, so turns spent without a change to these maps do not
  // cause a store.
  if (session.lastStoredStateJson.get() == triple) return;

  JsonValue fetched = fetchSettingsObject(ref);
  // Takes its own copy of the held state, which may be newer than the one in the triple. The older
  // triple is what gets recorded below, so the next call sees the difference and stores again.
  JsonValue entry = makeStateJSON(ref);
  JsonObject members;
  // The post sends the complete object in one field, so all other members must be carried over.
  for (const JsonMember& m : fetched.asObject()) {
    if (m.name != kSettingsMember) members.push_back(m);
  }
  members.push_back({kSettingsMember, std::move(entry)});
  std::string text = writeJson(JsonValue::object(std::move(members)));

  client::postPageText("/actionbar.php",
                       {{"action", "set"},
                        {"for", "brassvane " + programVersion + " by Orvel"},
                        {"format", "json"},
                        {"bar", text}},
                       ref);
  consoleLine("stored settings on server (" + std::to_string(text.size()) + " bytes.)");
  // Set only once the post has returned. If the post throws, the old triple stays and the next
  // call tries again.
  session.lastStoredStateJson.set(triple);
}

std::string loadStateJSON(const RefType& ref, const JsonValue& entry) {
  std::optional<std::string> local = getState(ref, "character", "turnsplayed last state change");
  ApiInfo info = getApiInfo(ref);
  heldState(ref);  // No state held: nothing to load into.
  checkEntryShape(entry);

  std::vector<std::string> labels;
  if (!entry.find("timestamp")) {
    consoleLine("no turnsplayed timestamp for server settings");
  } else {
    auto server_turns = readValueMaybe<WholeNumber>(entryText(entry, "timestamp", "turnsplayed"));
    if (!server_turns) throw std::runtime_error("Server settings turnsplayed is not a whole number");
    std::optional<WholeNumber> local_turns;
    if (local) local_turns = readValueMaybe<WholeNumber>(*local);
    std::string pair = "(" + server_turns->text() + "," +
                       (local ? "Just " + printedText(*local) : std::string("Nothing")) + ")";
    // Equal counts pass as recent: with 150 turns held locally, a server count of 150 loads and
    // 149 does not. When there is no local number, or it cannot be read as one, the entry counts
    // as recent too.
    if (local_turns && *server_turns < *local_turns) {
      consoleLine("server settings are old " + pair);
    } else {
      consoleLine("server settings are recent " + pair);
      consoleLine("loading character state");
      // Every map is read before any is replaced, so a bad entry changes nothing.
      std::optional<StateMap> character, ascension_map, day;
      // Each scope is tested only inside the one above it. An entry saved as ascension 12, day
      // "12-3" and read in ascension 13 of the same character gives the character map but neither
      // of the others.
      if (entryText(entry, "character", "name") == info.name()) {
        character = entryMap(entry, "character");
        labels = {"account", "skills"};
        consoleLine("loading ascension state");
        WholeNumber ascension = info.ascension();
        auto stored_ascension = readValueMaybe<WholeNumber>(entryText(entry, "ascension", "ascension"));
        if (stored_ascension && *stored_ascension == ascension) {
          ascension_map = entryMap(entry, "ascension");
          labels.push_back("ascension flags");
          consoleLine("loading day state");
          if (entryText(entry, "day", "ascension-day") ==
              ascension.text() + "-" + info.daysThisRun().text()) {
            day = entryMap(entry, "day");
            labels.push_back("day flags");
          }
        }
        // character is set whenever this point is reached, since the name matched. The other two
        // may be absent, and the held maps then stay. The session map and the key are not touched.
        getStateVar(ref).modify([&](std::optional<HeldState>& current) {
          if (!current) throw InternalError("No state held for this session");
          current->second.character = std::move(*character);
          if (ascension_map) current->second.ascension = std::move(*ascension_map);
          if (day) current->second.day = std::move(*day);
        });
      }
    }
  }
  // Reached also when the entry was old, had no timestamp or belonged to another character; an
  // error above skips it.
  storeLoadedSettings(ref);
  if (labels.empty()) labels = {"Nothing"};
  return printedForm(labels);
}

std::optional<std::string> loadStateFromServer(const RefType& ref) {
  JsonValue settings = fetchSettingsObject(ref);
  const JsonValue* entry = settings.find(kSettingsMember);
  // Lets the caller tell a missing entry from one that replaced nothing, which comes back as the
  // printed list with "Nothing".
  if (!entry) return std::nullopt;
  return loadStateJSON(ref, *entry);
}

}  // namespace brassvane::state
