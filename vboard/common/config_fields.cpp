/*
 * Wraps libasound's configuration getters in helpers that check a value, report a bad one through
 * SNDERR and return 0 or -EINVAL. ReadFields walks a definition and hands its fields to the
 * caller's callback, which picks the typed reader by field name or answers with UnknownField. A
 * negative result travels back through ReadFields and ends the walk, so the first bad field
 * decides the outcome.
 */
#include "config_fields.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace vboard
{

int ReadFields(snd_config_t* conf, const std::function<int(snd_config_t* node, const char* field)>& read)
{
    snd_config_iterator_t it;
    snd_config_iterator_t next;
    snd_config_for_each(it, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(it);
        const char* field = nullptr;
        if (snd_config_get_id(node, &field) < 0 || field == nullptr)
        {
            continue;
        }
        if (std::strcmp(field, "comment") == 0 || std::strcmp(field, "type") == 0 || std::strcmp(field, "hint") == 0)
        {
            continue;
        }
        const int result = read(node, field);
        if (result < 0)
        {
            return result;
        }
    }
    return 0;
}

int UnknownField(const char* field)
{
    SNDERR("vcodec: unknown field %s", field);
    return -EINVAL;
}

int ReadString(snd_config_t* node, const char* field, std::string& value)
{
    const char* text = nullptr;
    if (snd_config_get_string(node, &text) < 0 || text == nullptr)
    {
        SNDERR("vcodec: field %s must be a string", field);
        return -EINVAL;
    }
    // Copies the text, because the pointer from libasound belongs to the configuration node.
    value = text;
    return 0;
}

int ReadBool(snd_config_t* node, const char* field, bool& value)
{
    const int result = snd_config_get_bool(node);
    if (result < 0)
    {
        SNDERR("vcodec: field %s must be true or false", field);
        return -EINVAL;
    }
    value = result != 0;
    return 0;
}

int ReadInteger(snd_config_t* node, const char* field, long low, long high, long& value)
{
    long number = 0;
    // Both bounds are inclusive. The number goes through a local, so the caller's value stays as
    // it was when the check fails.
    if (snd_config_get_integer(node, &number) < 0 || number < low || number > high)
    {
        SNDERR("vcodec: field %s must be an integer from %ld to %ld", field, low, high);
        return -EINVAL;
    }
    value = number;
    return 0;
}

int ReadNumber(snd_config_t* node, const char* field, double low, double high, double& value)
{
    double number = 0.0;
    // The isfinite test is needed for NaN, which compares false against both bounds and would
    // otherwise pass as in range.
    if (snd_config_get_ireal(node, &number) < 0 || !std::isfinite(number) || number < low || number > high)
    {
        SNDERR("vcodec: field %s must be a number from %g to %g", field, low, high);
        return -EINVAL;
    }
    value = number;
    return 0;
}

// Names are appended to values without clearing it, so names already there stay. On a bad list
// entry the ones before it have already been added, and the caller has to go by the result.
int ReadStrings(snd_config_t* node, const char* field, std::vector<std::string>& values)
{
    const char* text = nullptr;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND)
    {
        if (snd_config_get_string(node, &text) < 0 || text == nullptr || text[0] == '\0')
        {
            SNDERR("vcodec: field %s must be a name or a list of names", field);
            return -EINVAL;
        }
        values.emplace_back(text);
        return 0;
    }
    snd_config_iterator_t it;
    snd_config_iterator_t next;
    // The ids of the list entries are ignored and their order is kept. An empty list runs no
    // iteration and succeeds with nothing added.
    snd_config_for_each(it, next, node)
    {
        if (snd_config_get_string(snd_config_iterator_entry(it), &text) < 0 || text == nullptr || text[0] == '\0')
        {
            SNDERR("vcodec: field %s must be a name or a list of names", field);
            return -EINVAL;
        }
        values.emplace_back(text);
    }
    return 0;
}

int ReadChoice(snd_config_t* node, const char* field, std::span<const char* const> choices, size_t& index)
{
    std::string value;
    const int result = ReadString(node, field, value);
    if (result < 0)
    {
        return result;
    }
    for (size_t i = 0; i < choices.size(); ++i)
    {
        // The match is exact, including case; index is written on a match and left alone
        // otherwise.
        if (value == choices[i])
        {
            index = i;
            return 0;
        }
    }
    std::string list;
    for (const char* choice : choices)
    {
        list += list.empty() ? "" : ", ";
        list += choice;
    }
    SNDERR("vcodec: field %s must be one of %s, not \"%s\"", field, list.c_str(), value.c_str());
    return -EINVAL;
}

} // namespace vboard
