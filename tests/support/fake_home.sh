# Gives the programs a script runs a home of their own: a user database for
# the current user, served by nss_wrapper, with SCRATCH/home as the home.
# Sourced; `kuvo_fake_home SCRATCH` exports the settings.
kuvo_fake_home() {
    local scratch=$1
    mkdir -p "$scratch/home"
    echo "tester:x:$(id -u):$(id -g):tester:$scratch/home:/bin/sh" >"$scratch/passwd"
    echo "tester:x:$(id -g):" >"$scratch/group"
    # nss_wrapper's pkg-config file names the library itself in Libs.
    LD_PRELOAD=$(pkg-config --libs nss_wrapper | tr ' ' '\n' | grep 'libnss_wrapper\.so$' ||
                 echo "/usr/lib/$(gcc -print-multiarch)/libnss_wrapper.so")
    export LD_PRELOAD NSS_WRAPPER_PASSWD=$scratch/passwd NSS_WRAPPER_GROUP=$scratch/group
}
