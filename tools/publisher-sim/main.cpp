// morvel-publisher-sim: the local double of the publisher's services, for tests and for running instances
// against each other on one machine. Usage:
//   morvel-publisher-sim --dir DIR [--knobs FILE] [--exit-with-parent]
// It makes a test CA, its server certificate and its signing keys in DIR, serves HTTPS on 127.0.0.1 (one port
// per entry host and one for the content services, chosen by the system), writes DIR/services.json for
// MORVEL_SERVICES_CONFIG and prints one line:
//   morvel-publisher-sim ready {"entryPorts":[...],"servicesConfig":...,"caFile":...,"controlKey":...,
//                               "adminToken":...,"updateKey":...,"contentPort":...}
// It runs until SIGINT or SIGTERM, or, with --exit-with-parent (what tests pass), until the process that
// started it ends, so a test that crashes leaves no double behind.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>

#include "control/minisign.h"
#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "sim.h"

namespace {

using namespace morvel;
using namespace morvel::sim;

int usage(const char* why) {
  std::cerr << "morvel-publisher-sim: " << why
            << "\nusage: morvel-publisher-sim --dir DIR [--knobs FILE] [--exit-with-parent]\n";
  return 2;
}

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  ::chmod(temporary.c_str(), mode);
  std::filesystem::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not end the double.
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path directory;
  std::filesystem::path knob_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--exit-with-parent") {
      const pid_t parent = ::getppid();
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) return 1;  // the parent ended before the request took effect
    } else if ((arg == "--dir" || arg == "--knobs") && i + 1 < argc) {
      (arg == "--dir" ? directory : knob_file) = argv[++i];
    } else {
      return usage("unknown argument");
    }
  }
  if (directory.empty()) return usage("--dir is required");
  try {
    std::filesystem::create_directories(directory);
    directory = std::filesystem::canonical(directory);
    const TlsMaterial tls = generate_tls_material();
    const std::filesystem::path ca_file = directory / "ca.pem";
    write_file(ca_file, tls.ca_certificate, 0644);
    write_file(directory / "server.pem", tls.server_certificate, 0644);
    write_file(directory / "server-key.pem", tls.server_key, 0600);

    Knobs knobs(knob_file.empty() ? std::filesystem::path() : std::filesystem::absolute(knob_file));
    SimContext context;
    context.directory = directory;
    context.admin_token = random_token(18);
    context.control_seed = random_secret(32);
    context.control_key_text =
        encode_der_key(kEd25519PublicDerPrefix, *ed25519_public_from_seed(context.control_seed));
    context.knobs = &knobs;
    const MinisignSecretKey update_key = minisign_generate();
    context.update_seed = update_key.seed;
    context.update_key_id = update_key.key_id;
    context.update_key_text = encode_base64(as_bytes(minisign_public_key_text(update_key)));

    Router router;
    register_control_service(router, context);
    register_admin_service(router, context);
    register_update_service(router, context);
    register_relay_service(router, context);
    register_mailbox_service(router, context);
    ContentHost content;
    register_content_services(router, content, context);

    return serve(tls, kEntryListeners + 1, router, [&](const std::vector<std::uint16_t>& bound) {
      const std::vector<std::uint16_t> ports(bound.begin(), bound.begin() + kEntryListeners);
      context.entry_ports = ports;
      context.content_port = bound.at(kContentListener);
      const std::string content_origin = "https://127.0.0.1:" + std::to_string(context.content_port);
      // The override names the entry hosts in the order of the relay endpoints (console, connect 1,
      // connect 2, relay); the control task tries the relay host (port 4) first.
      Json endpoints = Json::array();
      for (std::uint16_t port : ports) endpoints.push_back("wss://127.0.0.1:" + std::to_string(port));
      Json services = Json::object();
      services["relayEndpoints"] = endpoints;
      services["controlVerificationKey"] = context.control_key_text;
      services["testCaFile"] = ca_file.string();
      services["updateEndpoint"] = "https://127.0.0.1:" + std::to_string(ports[0]) + "/v1/update/manifest";
      services["updatePublicKey"] = context.update_key_text;
      for (const ContentService& service : content_services()) {
        if (service.configure) service.configure(services, content_origin);
      }
      const std::filesystem::path services_file = directory / "services.json";
      write_file(services_file, compact(services) + "\n", 0644);

      Json line = Json::object();
      line["entryPorts"] = ports;
      line["servicesConfig"] = services_file.string();
      line["caFile"] = ca_file.string();
      line["controlKey"] = context.control_key_text;
      line["adminToken"] = context.admin_token;
      line["updateKey"] = context.update_key_text;
      line["contentPort"] = context.content_port;
      std::cout << "morvel-publisher-sim ready " << compact(line) << std::endl;
    });
  } catch (const std::exception& error) {
    std::cerr << "morvel-publisher-sim: " << error.what() << "\n";
    return 1;
  }
}
