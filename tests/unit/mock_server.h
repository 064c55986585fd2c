#pragma once
// Runs tools/mock_server.py as a child process for one test suite and talks to
// its control API with small blocking requests (fine in tests only).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <glib.h>
#include <nlohmann/json.hpp>

namespace kp::test {

// Starts the repository's Python `script` with `args` as a child that ends with
// the test process, even when that one crashes; returns its first line of
// output. The caller reaps `pid`.
inline std::string start_python_script(const std::string& script,
                                       const std::vector<std::string>& args, GPid& pid) {
    gchar* python = g_find_program_in_path("python3");
    if (python == nullptr)
        throw std::runtime_error("python3 not found");
    std::vector<std::string> words = {python, std::string(KP_SOURCE_DIR) + "/" + script};
    g_free(python);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out_fd = -1;
    GError* error = nullptr;
    const GSpawnChildSetupFunc die_with_parent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  die_with_parent, nullptr, &pid, nullptr, &out_fd, nullptr,
                                  &error)) {
        const std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start " + script + ": " + text);
    }
    std::string line;
    char c = 0;
    while (read(out_fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(out_fd);
    return line;
}

inline void stop_child(GPid pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
}

class MockServer {
  public:
    MockServer() {
        // Loopback must never go through a proxy the environment names.
        g_setenv("NO_PROXY", "127.0.0.1,localhost", TRUE);
        g_setenv("no_proxy", "127.0.0.1,localhost", TRUE);
        const std::string line = start_python_script("tools/mock_server.py", {"--port", "0"}, pid_);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) != 0)
            throw std::runtime_error("mock server said: " + line);
        base_url_ = line.substr(prefix.size());
    }

    ~MockServer() { stop_child(pid_); }

    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    // "http://127.0.0.1:PORT", no trailing slash.
    const std::string& url() const { return base_url_; }
    std::string port() const { return base_url_.substr(base_url_.rfind(':') + 1); }

    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const {
        const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                       &curl_easy_cleanup);
        const std::string url = base_url_ + path;
        const std::string text = body.is_null() ? std::string() : body.dump();
        std::string answer;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
        if (!body.is_null()) {
            curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
            curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, text.c_str());
        }
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &append_to_string);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
        if (curl_easy_perform(easy.get()) != CURLE_OK) {
            throw std::runtime_error("mock control call failed: " + method + " " + path);
        }
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200)
            throw std::runtime_error("mock control call refused: " + answer);
        return nlohmann::json::parse(answer);
    }

    void reset() const {
        control("POST", "/_mock/reset");
        control("DELETE", "/_mock/requests");
    }
    void configure(const nlohmann::json& config) const { control("POST", "/_mock/config", config); }
    nlohmann::json requests(const std::string& path_prefix = "") const {
        return control("GET", "/_mock/requests?path_prefix=" + path_prefix);
    }
    int open_streams() const { return control("GET", "/_mock/streams").at("open").get<int>(); }

  private:
    static size_t append_to_string(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    GPid pid_ = 0;
    std::string base_url_;
};

// The value of header `name` (any case) in a recorded request, if sent.
inline std::optional<std::string> recorded_header(const nlohmann::json& request,
                                                  std::string_view name) {
    for (const auto& pair : request.at("headers")) {
        const std::string header = pair.at(0).get<std::string>();
        if (g_ascii_strcasecmp(header.c_str(), std::string(name).c_str()) == 0) {
            return pair.at(1).get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace kp::test
