// ALSA control plugin "vcodec": the board codec's mixer controls, kept in the shared codec state.
// Only the translation between ctl_ext and the codec model lives here.

#include "codec_controls.h"
#include "codec_state.h"
#include "vcodec_ctl_config.h"

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

// Lives from OpenDevice to Destroy and owns the codec state, the descriptor and the element list.
// The defaults let Destroy run on an object that is only partly set up.
struct VcodecCtl
{
    snd_ctl_ext_t ext {}; // first: ALSA owns the handle through it
    // Also handed to controls.Build, so it has to stay open for as long as the callbacks can use
    // controls.
    vboard::CodecState* state = nullptr;
    int pollFd = -1;
    vboard::CodecControls controls;
};

// The one way a VcodecCtl goes away, opened fully or halfway.
void Destroy(VcodecCtl* ctl) noexcept
{
    if (ctl == nullptr)
    {
        return;
    }
    // A negative value means the open failed before the eventfd existed, so there is nothing to
    // close.
    if (ctl->pollFd >= 0)
    {
        (void)close(ctl->pollFd);
    }
    vboard::CodecState::Close(ctl->state);
    delete ctl;
}

// Works because OpenDevice stores the object in private_data before snd_ctl_ext_create, ahead of
// the first callback.
VcodecCtl* Self(snd_ctl_ext_t* ext) noexcept
{
    return static_cast<VcodecCtl*>(ext->private_data);
}

// ext is a member of the object deleted here, so nothing may touch it after this call.
void CtlClose(snd_ctl_ext_t* ext) noexcept
{
    Destroy(Self(ext));
}

int CtlElemCount(snd_ctl_ext_t* ext) noexcept
{
    return static_cast<int>(Self(ext)->controls.Count());
}

// Sets the numbering that CtlFindElem undoes: the element at offset 0 is listed as numid 1 and
// later addressed by key 0.
int CtlElemList(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) noexcept
{
    const vboard::CodecElement* element = Self(ext)->controls.At(offset);
    if (element == nullptr)
    {
        return -EINVAL;
    }
    // Counted from 1, because a numid of 0 means "not given" in a lookup.
    snd_ctl_elem_id_set_numid(id, offset + 1);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, element->name.c_str());
    snd_ctl_elem_id_set_index(id, 0);
    return 0;
}

// Turns an identifier into the key the other callbacks receive, which is the element's index in
// controls.
snd_ctl_ext_key_t CtlFindElem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) noexcept
{
    const vboard::CodecControls& controls = Self(ext)->controls;
    // As snd_ctl_find_id: a numid, when given, decides alone.
    const unsigned numid = snd_ctl_elem_id_get_numid(id);
    if (numid != 0)
    {
        // With 8 elements, numid 8 gives key 7 and numid 9 is not found, even if the name in the
        // same id would match.
        return numid <= controls.Count() ? numid - 1 : SND_CTL_EXT_KEY_NOT_FOUND;
    }
    // CtlElemList lists its elements under the mixer interface with index 0, so an id with another
    // interface or index matches none of them.
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER || snd_ctl_elem_id_get_index(id) != 0)
    {
        return SND_CTL_EXT_KEY_NOT_FOUND;
    }
    const int index = controls.Find(snd_ctl_elem_id_get_name(id));
    return index >= 0 ? static_cast<snd_ctl_ext_key_t>(index) : SND_CTL_EXT_KEY_NOT_FOUND;
}

const vboard::CodecElement* Element(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key) noexcept
{
    return Self(ext)->controls.At(static_cast<unsigned>(key));
}

// The type reported here decides which callbacks libasound uses next: integers and booleans go
// through read_integer and write_integer, enumerations through the enumerated pair.
int CtlGetAttribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                    unsigned int* count) noexcept
{
    const vboard::CodecElement* element = Element(ext, key);
    if (element == nullptr)
    {
        return -ENOENT;
    }
    switch (element->type)
    {
    case vboard::ControlType::INTEGER:
        *type = SND_CTL_ELEM_TYPE_INTEGER;
        break;
    case vboard::ControlType::BOOLEAN:
        *type = SND_CTL_ELEM_TYPE_BOOLEAN;
        break;
    case vboard::ControlType::ENUMERATED:
        *type = SND_CTL_ELEM_TYPE_ENUMERATED;
        break;
    }
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = element->channels;
    return 0;
}

// A step of 0 tells ALSA that the control has no fixed step.
int CtlGetIntegerInfo(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) noexcept
{
    const vboard::CodecElement* element = Element(ext, key);
    if (element == nullptr)
    {
        return -ENOENT;
    }
    *imin = element->min;
    *imax = element->max;
    *istep = 0;
    return 0;
}

int CtlGetEnumeratedInfo(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) noexcept
{
    *items = Self(ext)->controls.ItemCount(static_cast<unsigned>(key));
    // A count of 0 is refused, so a caller does not go on to ask for item names.
    return *items > 0 ? 0 : -EINVAL;
}

int CtlGetEnumeratedName(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int item, char* name,
                         size_t nameMaxLength) noexcept
{
    const char* itemName = Self(ext)->controls.ItemName(static_cast<unsigned>(key), item);
    // A zero length is refused because not even the terminator would fit. A longer name is cut:
    // with a length of 4, "Mic3R" becomes "Mic".
    if (itemName == nullptr || nameMaxLength == 0)
    {
        return -EINVAL;
    }
    (void)snprintf(name, nameMaxLength, "%s", itemName);
    return 0;
}

int CtlReadInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) noexcept
{
    return Self(ext)->controls.Read(static_cast<unsigned>(key), value);
}

// As snd_ctl_elem_write: a successful write answers 0, changed or not.
int WriteResult(int result) noexcept
{
    // Write's 1 (changed) and 0 (unchanged) both become 0, while an error such as -EIO passes
    // through.
    return result < 0 ? result : 0;
}

int CtlWriteInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) noexcept
{
    return WriteResult(Self(ext)->controls.Write(static_cast<unsigned>(key), value));
}

// Goes through a local array because the codec model fills longs and ALSA expects unsigned ints,
// which differ in size on 64-bit systems.
int CtlReadEnumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) noexcept
{
    // Holds CODEC_STATE_MAX_CHANNELS entries, so an element with more channels would overrun it
    // here and in CtlWriteEnumerated.
    long values[vboard::CODEC_STATE_MAX_CHANNELS] = {};
    const int result = Self(ext)->controls.Read(static_cast<unsigned>(key), values);
    const vboard::CodecElement* element = Element(ext, key);
    if (result < 0 || element == nullptr)
    {
        // Read's own error takes precedence over -ENOENT.
        return result < 0 ? result : -ENOENT;
    }
    for (unsigned channel = 0; channel < element->channels; ++channel)
    {
        items[channel] = static_cast<unsigned int>(values[channel]);
    }
    return 0;
}

int CtlWriteEnumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) noexcept
{
    const vboard::CodecElement* element = Element(ext, key);
    // Checked before the write, since the channel count says how many items may be read from the
    // caller's array.
    if (element == nullptr)
    {
        return -ENOENT;
    }
    long values[vboard::CODEC_STATE_MAX_CHANNELS] = {};
    for (unsigned channel = 0; channel < element->channels; ++channel)
    {
        values[channel] = static_cast<long>(items[channel]);
    }
    return WriteResult(Self(ext)->controls.Write(static_cast<unsigned>(key), values));
}

// Nothing tells other processes about changes: clients read values when they load.
int CtlReadEvent(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) noexcept
{
    // To libasound this means that no event is pending, which ends a client's loop over events
    // without counting as a failure.
    return -EAGAIN;
}

// Every member named: the unused ones are nullptr on purpose, not forgotten.
const snd_ctl_ext_callback_t VCODEC_CALLBACKS = {
    .close = CtlClose,
    .elem_count = CtlElemCount,
    .elem_list = CtlElemList,
    .find_elem = CtlFindElem,
    .free_key = nullptr,
    .get_attribute = CtlGetAttribute,
    .get_integer_info = CtlGetIntegerInfo,
    .get_integer64_info = nullptr,
    .get_enumerated_info = CtlGetEnumeratedInfo,
    .get_enumerated_name = CtlGetEnumeratedName,
    .read_integer = CtlReadInteger,
    .read_integer64 = nullptr,
    .read_enumerated = CtlReadEnumerated,
    .read_bytes = nullptr,
    .read_iec958 = nullptr,
    .write_integer = CtlWriteInteger,
    .write_integer64 = nullptr,
    .write_enumerated = CtlWriteEnumerated,
    .write_bytes = nullptr,
    .write_iec958 = nullptr,
    .subscribe_events = nullptr,
    .read_event = CtlReadEvent,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
};

void SetText(char* field, size_t size, const char* text) noexcept
{
    (void)snprintf(field, size, "%s", text);
}

// Acquires in order the object, the state, the elements and the descriptor. A failure after the
// allocation goes through Destroy, and *handlep is set only on success.
int OpenDevice(snd_ctl_t** handlep, const char* name, snd_config_t* conf, int mode)
{
    // Parsed before anything is allocated, so an exception from here can go straight to the entry
    // point's catch.
    vboard::VcodecCtlConfig config;
    int result = vboard::ParseVcodecCtlConfig(conf, config);
    if (result < 0)
    {
        return result;
    }
    if (config.controls.openFail)
    {
        return -ENODEV; // as a card that is not there
    }

    auto* ctl = new (std::nothrow) VcodecCtl();
    if (ctl == nullptr)
    {
        return -ENOMEM;
    }
    result = vboard::CodecState::Open(config.statePath.c_str(), &ctl->state);
    if (result < 0)
    {
        SNDERR("vcodec: state %s: %s", config.statePath.c_str(), snd_strerror(result));
        Destroy(ctl);
        return result;
    }
    std::string error;
    // Caught here and not in the entry point, which has no pointer to ctl and would leak it with
    // its open state.
    try
    {
        result = ctl->controls.Build(config.controls, ctl->state, error);
    }
    catch (...)
    {
        result = -ENOMEM;
        error = "out of memory";
    }
    if (result < 0)
    {
        SNDERR("vcodec: %s", error.c_str());
        Destroy(ctl);
        return result;
    }
    // ctl_ext wants a descriptor to poll; no event ever arrives on it.
    ctl->pollFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctl->pollFd < 0)
    {
        // Saved before Destroy, whose calls may overwrite errno.
        result = -errno;
        Destroy(ctl);
        return result;
    }

    // snd_ctl_ext_create checks the version and copies poll_fd, so these fields have to be filled
    // before that call.
    ctl->ext.version = SND_CTL_EXT_VERSION;
    ctl->ext.card_idx = 0;
    SetText(ctl->ext.id, sizeof(ctl->ext.id), "vcodec");
    SetText(ctl->ext.driver, sizeof(ctl->ext.driver), "vcodec");
    SetText(ctl->ext.name, sizeof(ctl->ext.name), "Virtual board codec");
    SetText(ctl->ext.longname, sizeof(ctl->ext.longname), "Virtual board codec (user-space stand-in)");
    SetText(ctl->ext.mixername, sizeof(ctl->ext.mixername), "vcodec");
    ctl->ext.poll_fd = ctl->pollFd;
    ctl->ext.callback = &VCODEC_CALLBACKS;
    ctl->ext.private_data = ctl;

    result = snd_ctl_ext_create(&ctl->ext, name, mode);
    if (result < 0)
    {
        // No handle exists after a failed create, so CtlClose will not run and the object must be
        // freed here.
        Destroy(ctl);
        return result;
    }
    *handlep = ctl->ext.handle;
    // From here the handle controls the lifetime: snd_ctl_close leads to CtlClose, which frees
    // ctl.
    return 0;
}

} // namespace

extern "C" {

// The macro defines the open function under the name libasound derives from "type vcodec", and C
// linkage keeps that name unmangled. No exception may leave it into libasound's C code.
SND_CTL_PLUGIN_DEFINE_FUNC(vcodec)
{
    (void)root;
    try
    {
        return OpenDevice(handlep, name, conf, mode);
    }
    catch (...)
    {
        return -ENOMEM; // only allocation throws here, before anything is held
    }
}

// Exports the version marker that libasound checks when it looks up the open function in the
// loaded plugin.
SND_CTL_PLUGIN_SYMBOL(vcodec)

} // extern "C"
