// Hosts for partition tests: each a network namespace of its own with one address on a private
// bridge that this process creates (as root) in a /24 of 10.213.0.0/16 that no route of the
// machine uses, and removes again (namespaces, their links and the bridge) when it goes, even after
// a failed test. Links are cut by blackhole routes on both sides, or by taking a host's link down.
// Leftovers of an earlier run that died are removed first (their names carry its pid).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "node_process.h"

namespace hoard_test {

class TestNet {
public:
    static const char* IpCommand()
    {
        for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
            if (access(path, X_OK) == 0) {
                return path;
            }
        }
        return nullptr;
    }

    // Runs `ip args...`; its exit status (-1 when it could not run).
    static int Ip(const std::vector<std::string>& args)
    {
        const char* ip = IpCommand();
        if (ip == nullptr) {
            return -1;
        }
        NodeProcess child(ip, args, {}, "/dev/null");
        return child.running() ? child.Kill(0) : -1;
    }

    // Creates the bridge; why says what is missing when it cannot (no root, no `ip`, namespaces
    // not permitted here).
    bool Create(std::string& why)
    {
        if (geteuid() != 0) {
            why = "needs root to create network namespaces";
            return false;
        }
        if (IpCommand() == nullptr) {
            why = "no `ip` command (iproute2)";
            return false;
        }
        RemoveLeftovers();
        // A letter per instance: a namespace's links go a moment after the namespace itself.
        static int instances = 0;
        prefix_ = "hp" + std::to_string(getpid()) + static_cast<char>('a' + instances++ % 26);
        bridge_ = prefix_ + "br";
        const int subnet = FreeSubnet();
        if (subnet < 0) {
            why = "no free /24 in 10.213.0.0/16";
            return false;
        }
        net_ = "10.213." + std::to_string(subnet) + ".";
        if (Ip({"link", "add", bridge_, "type", "bridge"}) != 0) {
            why = "cannot create a bridge (ip link add type bridge)";
            bridge_.clear();
            return false;
        }
        if (Ip({"addr", "add", net_ + "1/24", "dev", bridge_}) != 0 || Ip({"link", "set", bridge_, "up"}) != 0) {
            why = "cannot give the bridge its address";
            return false;
        }
        const std::string probe = prefix_ + "-probe";
        if (Ip({"netns", "add", probe}) != 0) {
            why = "cannot create a network namespace (ip netns add)";
            return false;
        }
        Ip({"netns", "del", probe});
        return true;
    }

    ~TestNet()
    {
        for (const auto& [name, host] : hosts_) {
            Ip({"link", "del", host.outer});  // the veth pair, both ends
            Ip({"netns", "del", host.ns});
        }
        if (!bridge_.empty()) {
            Ip({"link", "del", bridge_});
        }
    }

    // A new host: its namespace, a veth pair to the bridge, its address. The address, or "".
    std::string AddHost(const std::string& name)
    {
        const int index = static_cast<int>(hosts_.size()) + 1;
        Host host;
        host.ns = prefix_ + "-" + name;
        host.address = net_ + std::to_string(10 + index);
        const std::string inner = prefix_ + "v" + std::to_string(index);
        const std::string outer = prefix_ + "b" + std::to_string(index);
        if (Ip({"netns", "add", host.ns}) != 0) {
            return "";
        }
        host.outer = outer;
        hosts_[name] = host;
        const bool ok = Ip({"link", "add", inner, "type", "veth", "peer", "name", outer}) == 0 &&
                        Ip({"link", "set", outer, "master", bridge_}) == 0 && Ip({"link", "set", outer, "up"}) == 0 &&
                        Ip({"link", "set", inner, "netns", host.ns}) == 0 &&
                        Ip({"-n", host.ns, "link", "set", inner, "name", "eth0"}) == 0 &&
                        Ip({"-n", host.ns, "addr", "add", host.address + "/24", "dev", "eth0"}) == 0 &&
                        Ip({"-n", host.ns, "link", "set", "eth0", "up"}) == 0 &&
                        Ip({"-n", host.ns, "link", "set", "lo", "up"}) == 0;
        return ok ? host.address : "";
    }

    const std::string& Address(const std::string& name) const { return hosts_.at(name).address; }

    // argv prefix that runs a program on host name.
    std::vector<std::string> On(const std::string& name, const std::string& program,
                                const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"netns", "exec", hosts_.at(name).ns, program};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // No packet between a and b, either way (blackhole routes on both hosts).
    bool Cut(const std::string& a, const std::string& b) { return Route("add", a, b) && Route("add", b, a); }
    bool Heal(const std::string& a, const std::string& b) { return Route("del", a, b) && Route("del", b, a); }
    // Host name alone, cut from everyone.
    bool Isolate(const std::string& name, bool cut)
    {
        return Ip({"-n", hosts_.at(name).ns, "link", "set", "eth0", cut ? "down" : "up"}) == 0;
    }

private:
    struct Host {
        std::string ns;
        std::string address;
        std::string outer;  // the bridge's end of its veth pair
    };

    bool Route(const char* verb, const std::string& on, const std::string& to)
    {
        return Ip({"-n", hosts_.at(on).ns, "route", verb, "blackhole", hosts_.at(to).address + "/32"}) == 0;
    }

    // A /24 of 10.213.0.0/16 that no address or route of this machine mentions.
    static int FreeSubnet()
    {
        const char* ip = IpCommand();
        NodeProcess routes(ip, {"-4", "route", "show", "table", "all"});
        std::string text;
        for (std::string line = routes.ReadLine(5000); line != "EOF" && line != "TIMEOUT"; line = routes.ReadLine(5000)) {
            text += line + "\n";
        }
        routes.Kill(0);
        for (int subnet = 1 + getpid() % 200; subnet < 255; ++subnet) {
            if (text.find("10.213." + std::to_string(subnet) + ".") == std::string::npos) {
                return subnet;
            }
        }
        return -1;
    }

    // Namespaces and links named hp<pid>... of a process that no longer runs.
    static void RemoveLeftovers()
    {
        const auto stale = [](const std::string& name, std::string& owner) {
            if (name.rfind("hp", 0) != 0) {
                return false;
            }
            size_t end = 2;
            while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])) != 0) {
                ++end;
            }
            if (end == 2) {
                return false;
            }
            owner = name.substr(2, end - 2);
            return !std::filesystem::exists("/proc/" + owner);
        };
        std::error_code ignored;
        std::string owner;
        if (std::filesystem::exists("/run/netns", ignored)) {
            for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ignored)) {
                const std::string name = entry.path().filename().string();
                if (stale(name, owner)) {
                    Ip({"netns", "del", name});
                }
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ignored)) {
            const std::string name = entry.path().filename().string();
            if (stale(name, owner)) {
                Ip({"link", "del", name});
            }
        }
    }

    std::string prefix_;
    std::string bridge_;
    std::string net_;
    std::map<std::string, Host> hosts_;
};

}  // namespace hoard_test
