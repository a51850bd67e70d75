%% A DTLS 1.2 front for the tunnel tests on Erlang/OTP's ssl application: it
%% requires the client's certificate (signed by the client CA), and relays
%% each record's message as one UDP datagram to the Python agent, led by
%% the SHA-256 fingerprint of the client's certificate, and the agent's
%% answer back. An answer that starts with "CLOSE" is sent without that word
%% and the connection is then closed (the agent's side of a broken tunnel).
%%
%% escript dtls_relay.erl PORT_FILE CERT KEY CLIENT_CA AGENT_PORT
-module(dtls_relay).
-mode(compile).
-export([main/1]).

main([PortFile, Cert, Key, ClientCa, AgentPort]) ->
    {ok, _} = application:ensure_all_started(ssl),
    {ok, Listen} = ssl:listen(0, [{protocol, dtls}, {versions, ['dtlsv1.2']}, binary, {active, false},
                                  {ip, {127, 0, 0, 1}}, {certfile, Cert}, {keyfile, Key},
                                  {cacertfile, ClientCa}, {verify, verify_peer},
                                  {fail_if_no_peer_cert, true}]),
    {ok, {_, Port}} = ssl:sockname(Listen),
    ok = file:write_file(PortFile, integer_to_list(Port)),
    accept(Listen, list_to_integer(AgentPort)).

accept(Listen, AgentPort) ->
    {ok, Transport} = ssl:transport_accept(Listen),
    Pid = spawn(fun() -> receive go -> serve(Transport, AgentPort) end end),
    ok = ssl:controlling_process(Transport, Pid),
    Pid ! go,
    accept(Listen, AgentPort).

serve(Transport, AgentPort) ->
    case ssl:handshake(Transport, 10000) of
        {ok, Socket} ->
            {ok, Der} = ssl:peercert(Socket),
            {ok, Udp} = gen_udp:open(0, [binary, {active, false}, {ip, {127, 0, 0, 1}}]),
            relay(Socket, Udp, AgentPort, crypto:hash(sha256, Der));
        _ ->
            ok
    end.

relay(Socket, Udp, AgentPort, Fingerprint) ->
    case ssl:recv(Socket, 0) of
        {ok, Message} ->
            ok = gen_udp:send(Udp, {127, 0, 0, 1}, AgentPort, <<Fingerprint/binary, Message/binary>>),
            case gen_udp:recv(Udp, 0, 2000) of
                {ok, {_, _, <<"CLOSE", Answer/binary>>}} ->
                    ssl:send(Socket, Answer),
                    ssl:close(Socket);
                {ok, {_, _, Answer}} ->
                    ssl:send(Socket, Answer),
                    relay(Socket, Udp, AgentPort, Fingerprint);
                {error, timeout} ->
                    relay(Socket, Udp, AgentPort, Fingerprint)
            end;
        _ ->
            ssl:close(Socket)
    end.
