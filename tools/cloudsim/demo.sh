# Sourced by scripts/run-app. Starts cloudsim on a free loopback port with a demo account, points
# the program's edition file at it and stores the demo account as the automatic login, so the
# program signs in by itself.
#
#   start_cloud_demo BUILD_DIR APP_DIR RUN_DIR   sets cloudsim_pid, cloudsim_port and adds
#                                                "webservice=127.0.0.1:PORT" to edition_options
#
# The service's store (RUN_DIR/cloudsim.db) outlives a run: accounts signed up and cameras added
# in one run are there in the next. Only a new store gets the demo account, its cameras and the
# program's automatic login; remove the store (scripts/run --fresh) to start afresh.
#   stop_cloud_demo                              stops the cloudsim it started
#
# Demo cameras: DEMO_CAMERA_IDS (blank-separated IDs, e.g. set by the camera simulator's step) and
# DEMO_CAMERA_PWD (their password, default "admin") become the account's device list.

cloudsim_pid=""
cloudsim_port=""

start_cloud_demo() {
    local build="$1" app="$2" run="$3"
    local sim="$build/tools/cloudsim/cloudsim"
    mkdir -p "$run"
    local seed="$run/cloudsim-seed.txt" portfile="$run/cloudsim.port"
    {
        echo "# demo account of scripts/run-app"
        echo "account|demo|demo1234|demo@example.com"
        local i=1 id
        for id in ${DEMO_CAMERA_IDS:-}; do
            echo "device|demo|$id|Camera $i|admin|${DEMO_CAMERA_PWD:-admin}"
            i=$((i + 1))
        done
    } >"$seed"
    rm -f "$portfile"
    local fresh="" seed_args=()
    if [ ! -s "$run/cloudsim.db" ]; then
        fresh=1
        seed_args=(--seed "$seed")
    fi
    "$sim" --port 0 --db "$run/cloudsim.db" "${seed_args[@]}" --log "$run/cloudsim.log" >"$portfile" &
    cloudsim_pid=$!
    local n=0
    while [ ! -s "$portfile" ] && [ $n -lt 100 ] && kill -0 "$cloudsim_pid" 2>/dev/null; do
        sleep 0.1
        n=$((n + 1))
    done
    cloudsim_port="$(head -n 1 "$portfile" 2>/dev/null || true)"
    if [ -z "$cloudsim_port" ]; then
        echo "run-app: cloudsim did not start (see $run/cloudsim.log)" >&2
        stop_cloud_demo
        return 1
    fi
    edition_options+=(--set "webservice=127.0.0.1:$cloudsim_port")
    # The program signs in to the demo account by itself, unless the operator chose another one.
    if [ -n "$fresh" ] || [ ! -s "$app/set.db" ]; then "$sim" --store-login "$app/set.db" demo demo1234; fi
    echo "run-app: cloud account service on 127.0.0.1:$cloudsim_port (account demo / demo1234)"
}

stop_cloud_demo() {
    if [ -n "$cloudsim_pid" ]; then
        kill "$cloudsim_pid" 2>/dev/null || true
        wait "$cloudsim_pid" 2>/dev/null || true
        cloudsim_pid=""
    fi
}
