/*
 * Decodes YAML into package manifests and repo indexes, then checks what was decoded. The decoding
 * helpers throw on a value of the wrong kind and treat an absent or null one as empty; the parse
 * functions catch those exceptions and return core::Error. What may not be empty is decided
 * afterwards: for a manifest during parsing, for an index when LatestVersionInfo() picks a
 * version, and for lifecycle metadata in the validate functions. A signed index is verified over
 * its raw bytes before its YAML is read.
 */
#include "packagestore/manifest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "config/yaml_load.h"
#include "packagestore/os_error.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::packagestore {
namespace {

using pluginidentity::Quote;

// yaml-cpp reports decoding problems as exceptions; this one carries our
// own text for a value of the wrong kind.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return fmt::format("line {}: ", m.line + 1);
}

std::string Text(const YAML::Node& n, std::string_view key) {
  // The !n test must come first: a missing key gives an invalid node, on which IsNull() would
  // throw.
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar())
    throw DecodeError(fmt::format("{}cannot decode {} into a text value", Where(n), key));
  // The scalar's own text is returned, so a version written as 1.10 keeps its last zero.
  return n.Scalar();
}

// Keeps "not given" apart from "given as empty text", which Text() alone would merge.
std::optional<std::string> OptionalText(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::nullopt;
  return Text(n, key);
}

int64_t Integer(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return 0;
  // A quoted scalar is text, not a number.
  if (!n.IsScalar() || n.Tag() == "!") {
    throw DecodeError(fmt::format("{}cannot decode {} into an integer", Where(n), key));
  }
  try {
    return n.as<int64_t>();
  } catch (const YAML::Exception&) {
    throw DecodeError(fmt::format("{}cannot decode {} value {} into an integer", Where(n), key,
                                  Quote(n.Scalar())));
  }
}

// An absent list gives nullopt while "[]" gives an empty vector. ValidateLifecycleMetadata()
// relies on the same distinction: it rejects a list that was not given but accepts an empty
// requires list. A null item becomes empty text, which ValidateCapabilities() refuses.
std::optional<std::vector<std::string>> TextList(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return std::nullopt;
  if (!n.IsSequence())
    throw DecodeError(fmt::format("{}cannot decode {} into a list", Where(n), key));
  std::vector<std::string> out;
  for (const auto& item : n) out.push_back(Text(item, key));
  return out;
}

// Iterates a mapping, or nothing for an absent or null value.
template <typename Fn>
void ForEachEntry(const YAML::Node& n, std::string_view key, Fn fn) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap())
    throw DecodeError(fmt::format("{}cannot decode {} into a mapping", Where(n), key));
  for (const auto& kv : n) fn(Text(kv.first, key), kv.second);
}

void RequireMapping(const YAML::Node& doc, std::string_view what) {
  // Null passes here, so callers test for it again before they index the node. A list or a scalar
  // is refused early, with its line and what was being decoded.
  if (doc && !doc.IsNull() && !doc.IsMap()) {
    throw DecodeError(
        fmt::format("{}cannot decode {} from a non-mapping document", Where(doc), what));
  }
}

PackageManifest DecodeManifest(const YAML::Node& doc) {
  RequireMapping(doc, "manifest");
  PackageManifest m;
  // An empty document decodes to an empty manifest, and CheckManifest() then reports plugin_name
  // as missing.
  if (!doc || doc.IsNull()) return m;
  m.schema_version = Integer(doc["schema_version"], "schema_version");
  m.plugin_name = Text(doc["plugin_name"], "plugin_name");
  m.plugin_version = Text(doc["plugin_version"], "plugin_version");
  m.platform = Text(doc["platform"], "platform");
  m.start_mode = Text(doc["start_mode"], "start_mode");
  m.entrypoint = Text(doc["entrypoint"], "entrypoint");
  m.provides = TextList(doc["provides"], "provides");
  m.requires_list = TextList(doc["requires"], "requires");
  const YAML::Node files = doc["files"];
  if (files && !files.IsNull()) {
    if (!files.IsSequence())
      throw DecodeError(fmt::format("{}cannot decode files into a list", Where(files)));
    for (const auto& f : files) {
      RequireMapping(f, "files entry");
      ManifestFile mf;
      // A null item is still appended, with an empty name, so that CheckManifest() can refuse it
      // under schema 2 instead of the list silently getting shorter.
      if (f && !f.IsNull()) {
        mf.name = Text(f["name"], "name");
        mf.role = Text(f["role"], "role");
      }
      m.files.push_back(std::move(mf));
    }
  }
  m.min_agent_version = OptionalText(doc["min_agent_version"], "min_agent_version");
  return m;
}

// Applies the rules in order and reports the first one broken. The four required fields and the
// entrypoint's form hold for any schema version; the files[] rules come later and hold for
// kManifestSchemaVersion alone.
core::Error CheckManifest(const PackageManifest& m) {
  if (m.plugin_name.empty()) return core::Error("manifest missing required field: plugin_name");
  if (m.entrypoint.empty()) return core::Error("manifest missing required field: entrypoint");
  if (m.plugin_version.empty())
    return core::Error("manifest missing required field: plugin_version");
  if (m.platform.empty()) return core::Error("manifest missing required field: platform");
  if (!IsPlainFileName(m.entrypoint)) {
    return core::Errorf("manifest entrypoint must be a base filename, got: {}",
                        Quote(m.entrypoint));
  }
  // A manifest of another version is accepted at this point with its files list unexamined, so
  // code that uses those names cannot rely on them being plain or unique.
  if (m.schema_version != kManifestSchemaVersion) return core::Error();
  if (m.files.empty()) return core::Error("schema 2 manifest requires non-empty files[]");
  std::set<std::string> seen;
  int entrypoints = 0;
  std::string entry_name;
  for (const auto& f : m.files) {
    if (!IsPlainFileName(f.name)) {
      return core::Errorf("manifest file name must be a base filename, got: {}", Quote(f.name));
    }
    if (!seen.insert(f.name).second)
      return core::Errorf("duplicate file name in manifest: {}", Quote(f.name));
    if (f.role == "entrypoint") {
      ++entrypoints;
      entry_name = f.name;
    }
  }
  if (entrypoints != 1)
    return core::Errorf("schema 2 manifest must have exactly one entrypoint file, got {}",
                        entrypoints);
  if (entry_name != m.entrypoint) {
    return core::Errorf("entrypoint file name {} does not match entrypoint field {}",
                        Quote(entry_name), Quote(m.entrypoint));
  }
  return core::Error();
}

// Nothing is required at this stage; an empty package path is caught in LatestVersionInfo(), and
// then for the chosen version alone.
RepoVersion DecodeRepoVersion(const YAML::Node& n) {
  RequireMapping(n, "version entry");
  RepoVersion v;
  if (!n || n.IsNull()) return v;
  v.package = Text(n["package"], "package");
  v.sha256 = Text(n["sha256"], "sha256");
  v.start_mode = Text(n["start_mode"], "start_mode");
  v.provides = TextList(n["provides"], "provides");
  v.requires_list = TextList(n["requires"], "requires");
  return v;
}

// Nested callbacks follow the document down from plugin to platform to version. Each builds its
// own object and moves it into its parent when complete. A wrong kind at one level throws out of
// all of them, so one bad entry fails the whole index rather than giving a partial one.
RepoIndex DecodeIndex(const YAML::Node& doc) {
  RequireMapping(doc, "repo index");
  RepoIndex index;
  if (!doc || doc.IsNull()) return index;
  ForEachEntry(doc["plugins"], "plugins", [&](std::string name, const YAML::Node& plugin) {
    RequireMapping(plugin, "plugin entry");
    RepoPlugin p;
    if (plugin && !plugin.IsNull()) {
      ForEachEntry(plugin["platforms"], "platforms",
                   [&](std::string key, const YAML::Node& platform) {
                     RequireMapping(platform, "platform entry");
                     RepoPlatform pl;
                     if (platform && !platform.IsNull()) {
                       pl.latest = Text(platform["latest"], "latest");
                       ForEachEntry(platform["versions"], "versions",
                                    [&](std::string version, const YAML::Node& entry) {
                                      pl.versions[std::move(version)] = DecodeRepoVersion(entry);
                                    });
                     }
                     p.platforms[std::move(key)] = std::move(pl);
                   });
    }
    index.plugins[std::move(name)] = std::move(p);
  });
  return index;
}

// Absolute in either system's sense: rooted, a network path, or a drive.
bool IsAbsoluteAnywhere(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 2 && p[1] == ':';
}

bool VerifyEd25519(std::string_view data, std::string_view signature, std::string_view public_key) {
  // Ed25519 signatures are 64 bytes and public keys 32, both raw; hex or PEM text fails here by
  // its length.
  if (signature.size() != 64 || public_key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing, and it is therefore verified in one
  // call over the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Just 1 means a valid signature; 0 and negative results are failures, so a plain truth test
  // would accept some errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  if (name.find("..") != std::string_view::npos) return false;
  // A drive prefix such as "C:tool" needs no slash to leave the folder, so it is refused too.
  return !(name.size() >= 2 && name[1] == ':');
}

core::Result<PackageManifest> ParsePackageManifestBytes(std::string_view yaml) {
  PackageManifest m;
  // The catch takes in DecodeError as well as yaml-cpp's own exceptions. CheckManifest() runs
  // outside it and returns its errors without the "parse manifest YAML" prefix.
  try {
    m = DecodeManifest(config::LoadYamlWithoutAliases(yaml));
  } catch (const std::exception& e) {
    return core::Unexpected(core::Wrap(core::Error(e.what()), "parse manifest YAML"));
  }
  if (core::Error err = CheckManifest(m)) return core::Unexpected(err);
  return m;
}

core::Result<PackageManifest> ParsePackageManifest(const std::string& path) {
  auto data = ReadSmallFile(path);
  if (!data) return core::Unexpected(core::Wrap(data.error(), "read manifest"));
  return ParsePackageManifestBytes(*data);
}

core::Result<RepoIndex> ParseRepoIndexFromBytes(std::string_view data) {
  try {
    return DecodeIndex(config::LoadYamlWithoutAliases(data));
  } catch (const std::exception& e) {
    return core::Unexpected(core::Wrap(core::Error(e.what()), "parse repo index"));
  }
}

core::Result<RepoIndex> VerifyAndParseRepoIndex(std::string_view data, std::string_view signature,
                                                std::string_view public_key) {
  // The signature covers the exact bytes, so data must arrive unaltered, line endings included,
  // and the same bytes are parsed afterwards.
  if (!VerifyEd25519(data, signature, public_key)) {
    return core::Unexpected(
        core::Error("repo index signature verification failed \u2014 refusing to trust index"));
  }
  return ParseRepoIndexFromBytes(data);
}

core::Result<LatestVersion> RepoIndex::LatestVersionInfo(const std::string& plugin,
                                                         const std::string& platform) const {
  auto p = plugins.find(plugin);
  if (p == plugins.end())
    return core::Unexpected(core::Errorf("plugin {} not in repo index", Quote(plugin)));
  auto pl = p->second.platforms.find(platform);
  if (pl == p->second.platforms.end()) {
    return core::Unexpected(core::Errorf("platform {} not in repo index for plugin {}",
                                         Quote(platform), Quote(plugin)));
  }
  const RepoPlatform& entry = pl->second;
  // Tested before the lookup, so a malformed latest is reported as such and not as a version that
  // was not found.
  if (!IsParseableVersion(entry.latest)) {
    return core::Unexpected(core::Errorf("invalid version string in repo index for {}/{}: {}",
                                         plugin, platform, Quote(entry.latest)));
  }
  // The match is on text: "1.0" does not find an entry keyed "1.0.0".
  auto v = entry.versions.find(entry.latest);
  if (v == entry.versions.end()) {
    return core::Unexpected(core::Errorf("latest version {} not found for {}/{}",
                                         Quote(entry.latest), plugin, platform));
  }
  // The path is tested as stored, before it is joined to anything. The ":" test already covers
  // drives, so what IsAbsoluteAnywhere() adds is the leading slash or backslash; "plugins/../x"
  // falls to the ".." test.
  const std::string& pkg = v->second.package;
  if (pkg.empty())
    return core::Unexpected(
        core::Errorf("empty package path in repo index for {}/{}", plugin, platform));
  // A ":" anywhere would let the path name a scheme or a drive once it is
  // joined to the index's address; relative package paths never need one.
  if (pkg.find("..") != std::string::npos || IsAbsoluteAnywhere(pkg) ||
      pkg.find(':') != std::string::npos) {
    return core::Unexpected(core::Errorf("unsafe package path in repo index: {}", Quote(pkg)));
  }
  return LatestVersion{entry.latest, v->second};
}

core::Error ValidateCapabilities(std::string_view label, const std::vector<std::string>& list,
                                 bool require_one) {
  if (list.empty() && require_one)
    return core::Errorf("{} must contain at least one capability", label);
  std::set<std::string> seen;
  for (const auto& c : list) {
    if (c.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
      return core::Errorf("{} contains an empty capability", label);
    }
    if (!seen.insert(c).second)
      return core::Errorf("{} contains duplicate capability {}", label, Quote(c));
  }
  return core::Error();
}

core::Error ValidateLifecycleMetadata(const LifecycleMetadata& meta, const std::string& plugin) {
  // This test must stay ahead of the dereferences below. It asks whether the lists were given, not
  // whether they hold anything: an empty provides passes here and fails in ValidateCapabilities().
  if (meta.start_mode.empty() || !meta.provides || !meta.requires_list) {
    return core::Errorf("plugin {} is missing lifecycle metadata", Quote(plugin));
  }
  if (meta.start_mode != "autostart" && meta.start_mode != "on-demand") {
    return core::Errorf("plugin {} has invalid start_mode {}", Quote(plugin),
                        Quote(meta.start_mode));
  }
  if (core::Error err = ValidateCapabilities("provides", *meta.provides, true)) {
    return core::Wrapf(err, "plugin {}", Quote(plugin));
  }
  if (core::Error err = ValidateCapabilities("requires", *meta.requires_list, false)) {
    return core::Wrapf(err, "plugin {}", Quote(plugin));
  }
  return core::Error();
}

core::Error ValidateAutostartMetadata(const LifecycleMetadata& meta, const std::string& plugin) {
  // Running the general check first leaves "on-demand" as the one mode that can reach the test
  // below and fail.
  if (core::Error err = ValidateLifecycleMetadata(meta, plugin)) return err;
  if (meta.start_mode != "autostart") {
    return core::Errorf("plugin {} start_mode {} is not autostart", Quote(plugin),
                        Quote(meta.start_mode));
  }
  return core::Error();
}

}  // namespace kelmoria::packagestore
