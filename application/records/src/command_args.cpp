/*
 * Reads the argument records of commands from JSON, using one constexpr table per record that
 * pairs each key with a field reader and a rule for absence. For most records a map reader takes
 * an object, a seq reader takes an array, a general reader takes either, and an arg reader applies
 * the general one to a named command argument. Records with secret members use the hiding variants
 * for the array and general forms. Generator options take a different path: the mode tag is split
 * off first and then selects one of two tables.
 */
#include "quorel/records/command_args.hpp"

#include "arg_records.hpp"

namespace quorel::records {

namespace {

using detail::read_map;
using detail::read_record;
using detail::read_seq;

constexpr std::string_view kUnlockOptions = "struct UnlockOptions";
// Only quickUnlock is marked Required. The order of the entries is also their order in the array
// form, so inserting one in the middle changes what existing arrays mean.
constexpr std::array kUnlockOptionsMembers = {
    arg_member<&UnlockOptions::quick_unlock>("quickUnlock", MemberSort::Required),
    arg_member<&UnlockOptions::accept_rollback>("acceptRollback", MemberSort::Defaulted),
    arg_member<&UnlockOptions::use_hardware_key>("useHardwareKey", MemberSort::Defaulted),
    arg_member<&UnlockOptions::hardware_key_pin>("hardwareKeyPin", MemberSort::OptionalDefaulted),
    arg_member<&UnlockOptions::accept_downgrade>("acceptDowngrade", MemberSort::Defaulted),
};

constexpr std::string_view kAutoBackupSettings = "struct AutoBackupSettings";
// Here folder is marked Optional, while the nullable members in the other tables of this file are
// OptionalDefaulted. The sort tells the shared readers how to treat an absent member, so the two
// should not be swapped casually.
constexpr std::array kAutoBackupSettingsMembers = {
    arg_member<&AutoBackupSettings::enabled>("enabled", MemberSort::Required),
    arg_member<&AutoBackupSettings::frequency>("frequency", MemberSort::Required),
    arg_member<&AutoBackupSettings::folder>("folder", MemberSort::Optional),
    arg_member<&AutoBackupSettings::keep>("keep", MemberSort::Required),
};

constexpr std::string_view kRestoreCredentials = "struct RestoreCredentials";
// No member is marked Required, so reading sets no rule about which credentials belong together. A
// caller that needs a particular combination has to check for it after reading.
constexpr std::array kRestoreCredentialsMembers = {
    arg_member<&RestoreCredentials::password>("password", MemberSort::OptionalDefaulted),
    arg_member<&RestoreCredentials::secret_key>("secretKey", MemberSort::OptionalDefaulted),
    arg_member<&RestoreCredentials::new_master_password>("newMasterPassword", MemberSort::OptionalDefaulted),
    arg_member<&RestoreCredentials::current_password>("currentPassword", MemberSort::OptionalDefaulted),
};

// Null leaves the import without a mapping. Anything else goes to column_mapping_read, so the
// nested record may be an object or an array just as it may on its own, and its refusal is passed
// on unchanged.
ReadResult<void> mapping_read(ImportOptionsDto& r, const JsonValue& v) {
  return detail::nested_read(v, r.mapping, [](const JsonValue& m) { return column_mapping_read(m); });
}

constexpr std::string_view kImportOptions = "struct ImportOptionsDto";
constexpr std::array kImportOptionsMembers = {
    arg_member<&ImportOptionsDto::format>("format", MemberSort::OptionalDefaulted),
    ArgMember<ImportOptionsDto>{"mapping", MemberSort::OptionalDefaulted, &mapping_read},
    arg_member<&ImportOptionsDto::deduplicate>("deduplicate", MemberSort::Defaulted),
    arg_member<&ImportOptionsDto::skip_existing>("skipExisting", MemberSort::Defaulted),
};

constexpr std::string_view kSearchFilters = "struct SearchFilters";
constexpr std::array kSearchFiltersMembers = {
    arg_member<&SearchFilters::scope>("scope", MemberSort::Required),
    arg_member<&SearchFilters::kind>("kind", MemberSort::OptionalDefaulted),
    arg_member<&SearchFilters::folder_id>("folderId", MemberSort::OptionalDefaulted),
    arg_member<&SearchFilters::tag>("tag", MemberSort::OptionalDefaulted),
};

// Gives the counts in both generator tables a refusal that says usize, where the std::uint64_t
// overload of value_read would say u64.
ReadResult<void> count_read(const JsonValue& v, std::uint64_t& out) { return usize_read(v, out); }

// The enum is read into a local result first, so word_list is assigned only once the value has
// been accepted.
ReadResult<void> word_list_read(PassphraseOptions& r, const JsonValue& v) {
  auto list = enum_read_widened<WordList>(v);
  if (!list) return std::unexpected(std::move(list.error()));
  r.word_list = *list;
  return {};
}

constexpr std::string_view kPasswordVariant = "struct variant GeneratorOptionsDto::Password";
// The mode key has no entry because the tag is removed before this table is used. Positions
// therefore count from the element after the tag: in ["password", 20, true] the 20 is length and
// the true is lowercase.
constexpr std::array kPasswordMembers = {
    ArgMember<PasswordOptions>{"length", MemberSort::Required,
                               [](PasswordOptions& r, const JsonValue& v) { return count_read(v, r.length); }},
    arg_member<&PasswordOptions::lowercase>("lowercase", MemberSort::Required),
    arg_member<&PasswordOptions::uppercase>("uppercase", MemberSort::Required),
    arg_member<&PasswordOptions::digits>("digits", MemberSort::Required),
    arg_member<&PasswordOptions::symbols>("symbols", MemberSort::Required),
    arg_member<&PasswordOptions::exclude_ambiguous>("excludeAmbiguous", MemberSort::Required),
};

constexpr std::string_view kPassphraseVariant = "struct variant GeneratorOptionsDto::Passphrase";
constexpr std::array kPassphraseMembers = {
    ArgMember<PassphraseOptions>{"words", MemberSort::Required,
                                 [](PassphraseOptions& r, const JsonValue& v) { return count_read(v, r.words); }},
    arg_member<&PassphraseOptions::separator>("separator", MemberSort::Required),
    arg_member<&PassphraseOptions::capitalize>("capitalize", MemberSort::Required),
    arg_member<&PassphraseOptions::include_digit>("includeDigit", MemberSort::Required),
    ArgMember<PassphraseOptions>{"wordList", MemberSort::Required, &word_list_read},
};

// The held content of a tagged value: the other members of an object, or the elements after the tag.
template <class R, std::size_t N>
ReadResult<R> variant_read(const JsonValue& held, const std::array<ArgMember<R>, N>& members,
                           std::string_view expected) {
  // Held tells the sequence reader that these elements are what remained after the tag was taken
  // off, not a whole array as it was sent. The content built by tagged_enum_read is either an
  // array or an object, so whatever is not an array is read as a map.
  if (held.kind() == JsonKind::Array) return read_seq(held, members, expected, SeqForm::Held);
  return read_map(held, members);
}

}  // namespace

ReadResult<UnlockOptions> unlock_options_read_map(const JsonValue& o) { return read_map(o, kUnlockOptionsMembers); }
// The PIN sits among booleans in this table, so an array with one element missing can put it where
// a boolean is expected. The hiding reader keeps its text out of the resulting refusal.
ReadResult<UnlockOptions> unlock_options_read_seq(const JsonValue& a) {
  return detail::read_seq_hiding(a, kUnlockOptionsMembers, kUnlockOptions);
}
// Covers a wrong kind of value as well: if the string "1234" is sent in place of the record, the
// refusal gives only the kind that was found.
ReadResult<UnlockOptions> unlock_options_read(const JsonValue& v) {
  return detail::read_record_hiding(v, kUnlockOptionsMembers, kUnlockOptions);
}
// Unlock, import and generator options are all looked up under the key "options", so the command
// name passed along is what tells them apart.
std::expected<UnlockOptions, std::string> unlock_options_arg_read(const JsonValue& args, std::string_view command) {
  return arg_read<UnlockOptions>(args, command, "options", unlock_options_read);
}

ReadResult<AutoBackupSettings> auto_backup_settings_read_map(const JsonValue& o) {
  return read_map(o, kAutoBackupSettingsMembers);
}
// The plain reader may quote the values it found in a refusal. If this record gains a secret
// member, this function and the general reader below need the hiding variants.
ReadResult<AutoBackupSettings> auto_backup_settings_read_seq(const JsonValue& a) {
  return read_seq(a, kAutoBackupSettingsMembers, kAutoBackupSettings);
}
ReadResult<AutoBackupSettings> auto_backup_settings_read(const JsonValue& v) {
  return read_record(v, kAutoBackupSettingsMembers, kAutoBackupSettings);
}
std::expected<AutoBackupSettings, std::string> auto_backup_settings_arg_read(const JsonValue& args,
                                                                            std::string_view command) {
  return arg_read<AutoBackupSettings>(args, command, "settings", auto_backup_settings_read);
}

ReadResult<RestoreCredentials> restore_credentials_read_map(const JsonValue& o) {
  return read_map(o, kRestoreCredentialsMembers);
}
// Each member here is a credential, so a misplaced element would be one too; the array form
// therefore hides values in its refusals.
ReadResult<RestoreCredentials> restore_credentials_read_seq(const JsonValue& a) {
  return detail::read_seq_hiding(a, kRestoreCredentialsMembers, kRestoreCredentials);
}
ReadResult<RestoreCredentials> restore_credentials_read(const JsonValue& v) {
  return detail::read_record_hiding(v, kRestoreCredentialsMembers, kRestoreCredentials);
}
std::expected<RestoreCredentials, std::string> restore_credentials_arg_read(const JsonValue& args,
                                                                            std::string_view command) {
  return arg_read<RestoreCredentials>(args, command, "credentials", restore_credentials_read);
}

ReadResult<ImportOptionsDto> import_options_read_map(const JsonValue& o) {
  return read_map(o, kImportOptionsMembers);
}
ReadResult<ImportOptionsDto> import_options_read_seq(const JsonValue& a) {
  return read_seq(a, kImportOptionsMembers, kImportOptions);
}
ReadResult<ImportOptionsDto> import_options_read(const JsonValue& v) {
  return read_record(v, kImportOptionsMembers, kImportOptions);
}
std::expected<ImportOptionsDto, std::string> import_options_arg_read(const JsonValue& args, std::string_view command) {
  return arg_read<ImportOptionsDto>(args, command, "options", import_options_read);
}

ReadResult<SearchFilters> search_filters_read_map(const JsonValue& o) { return read_map(o, kSearchFiltersMembers); }
ReadResult<SearchFilters> search_filters_read_seq(const JsonValue& a) {
  return read_seq(a, kSearchFiltersMembers, kSearchFilters);
}
ReadResult<SearchFilters> search_filters_read(const JsonValue& v) {
  return read_record(v, kSearchFiltersMembers, kSearchFilters);
}
std::expected<SearchFilters, std::string> search_filters_arg_read(const JsonValue& args, std::string_view command) {
  return arg_read<SearchFilters>(args, command, "filters", search_filters_read);
}

// Expects the content left after the tag was removed, not the original value. Given the full
// array, it would take the tag string for length and shift each later member by one place.
ReadResult<PasswordOptions> password_options_read(const JsonValue& held) {
  return variant_read(held, kPasswordMembers, kPasswordVariant);
}
ReadResult<PassphraseOptions> passphrase_options_read(const JsonValue& held) {
  return variant_read(held, kPassphraseMembers, kPassphraseVariant);
}

// Works in two stages: the tag is resolved first, then the held content is read with the table for
// that variant. An unknown or absent mode is therefore refused before any other member is
// examined.
ReadResult<GeneratorOptionsDto> generator_options_read(const JsonValue& value) {
  auto content = generator_options_tag_read(value);
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->tag == 0) {
    auto r = password_options_read(content->held);
    if (!r) return std::unexpected(std::move(r.error()));
    // The alternative is chosen by index, so the order of types in GeneratorOptionsDto has to
    // match the order of names in generator_options_tag_read.
    return GeneratorOptionsDto(std::in_place_index<0>, *r);
  }
  // With two variant names, tag 1 is the only other possibility. A third name would also land
  // here, so it would need a branch of its own.
  auto r = passphrase_options_read(content->held);
  if (!r) return std::unexpected(std::move(r.error()));
  return GeneratorOptionsDto(std::in_place_index<1>, std::move(*r));
}
std::expected<GeneratorOptionsDto, std::string> generator_options_arg_read(const JsonValue& args,
                                                                          std::string_view command) {
  return arg_read<GeneratorOptionsDto>(args, command, "options", generator_options_read);
}

}  // namespace quorel::records
