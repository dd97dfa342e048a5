// Helper of tst_registry, in two forms, each starting when a line arrives on
// standard input so that several processes begin together:
//   registry_writer <key> <prefix> <n>       writes the integers <prefix>0 ..
//                                            <prefix>n-1 into HKEY_CURRENT_USER\<key>
//   registry_writer <key> --set <name> <v>... writes each integer v in turn as <name>
// through its own registry object.
#include "base/error.h"
#include "settings/registry.h"

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 2;
    const QString key = QString::fromLocal8Bit(argv[1]);
    const bool set = std::string(argv[2]) == "--set";
    if (!set && argc != 4)
        return 2;
    std::string go;
    std::getline(std::cin, go);
    try {
        keelstart::TRegistry registry;
        if (!registry.openKey(key, true))
            return 3;
        if (set) {
            const QString name = QString::fromLocal8Bit(argv[3]);
            for (int i = 4; i < argc; ++i)
                registry.writeInteger(name, std::atoi(argv[i]));
        } else {
            const QString prefix = QString::fromLocal8Bit(argv[2]);
            const int count = std::atoi(argv[3]);
            for (int i = 0; i < count; ++i)
                registry.writeInteger(prefix + QString::number(i), i);
        }
    } catch (const keelstart::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
