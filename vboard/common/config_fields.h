#ifndef VBOARD_CONFIG_FIELDS_H
#define VBOARD_CONFIG_FIELDS_H

// Typed fields of a plugin definition in the ALSA configuration, read alike by both codec
// plugins. A field of the wrong type or out of range is an SNDERR naming the field, and -EINVAL.

#include <alsa/asoundlib.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vboard
{

// Calls read(node, field) for every field of the definition but those libasound reads itself
// (comment, type, hint); stops at the first negative answer and returns it.
int ReadFields(snd_config_t* conf, const std::function<int(snd_config_t* node, const char* field)>& read);

// The answer to a field the plugin does not know.
int UnknownField(const char* field);

int ReadString(snd_config_t* node, const char* field, std::string& value);
int ReadBool(snd_config_t* node, const char* field, bool& value);
int ReadInteger(snd_config_t* node, const char* field, long low, long high, long& value);
int ReadNumber(snd_config_t* node, const char* field, double low, double high, double& value);
// One name, or a list of them: missing "PCM" / missing [ "PCM" "PGA" ]. A name is not empty.
int ReadStrings(snd_config_t* node, const char* field, std::vector<std::string>& values);
// A string that must be one of the choices; index is its position among them.
int ReadChoice(snd_config_t* node, const char* field, std::span<const char* const> choices, size_t& index);

} // namespace vboard

#endif // VBOARD_CONFIG_FIELDS_H
