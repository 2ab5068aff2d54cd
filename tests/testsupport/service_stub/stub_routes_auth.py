"""Logins, token renewal, the cluster definition and passwords of the stand-in service."""

import secrets


def register(state, routes):
    state.access_tokens = {}   # access token -> e-mail
    state.refresh_tokens = {}  # refresh token -> e-mail
    state.reset_codes = {}     # e-mail -> code

    def issue(email):
        access, refresh = secrets.token_hex(16), secrets.token_hex(16)
        state.access_tokens[access] = email
        state.refresh_tokens[refresh] = email
        return {'access_token': access, 'refresh_token': refresh}

    def user_of(request):
        return state.access_tokens.get(request.bearer())

    state.user_of = user_of

    def login(state, request):
        body = request.json() or {}
        with state.lock:
            if state.users.get(body.get('email')) != body.get('password') or not body.get('password'):
                return 401, {'error': 'Wrong e-mail or password'}
            return 200, issue(body['email'])

    def refresh(state, request):
        body = request.json() or {}
        with state.lock:
            email = state.refresh_tokens.pop(body.get('refresh_token') or '', None)
            if email is None:
                return 401, {'error': 'Login expired'}
            return 200, issue(email)

    def cluster(state, request):
        with state.lock:
            email = user_of(request)
        if email is None:
            return 401, {'error': 'Not logged in'}
        if getattr(state, 'cluster_error', False):
            return 500, {'error': 'The cluster is not ready'}
        return 200, {'name': 'stub-cluster', 'region_name': 'stub-region'}

    def change_password(state, request):
        body = request.json() or {}
        with state.lock:
            email = user_of(request)
            if email is None:
                return 401, {'error': 'Not logged in'}
            if email != body.get('email') or state.users.get(email) != body.get('old_password'):
                return 400, {'error': 'Wrong password'}
            if not body.get('new_password'):
                return 400, {'error': 'The new password is empty'}
            state.users[email] = body['new_password']
            return 200, {}

    def reset_password(state, request):
        body = request.json() or {}
        email = body.get('email') or ''
        with state.lock:
            if email not in state.users:
                return 400, {'error': 'Unknown e-mail'}
            if not body.get('temp_code'):
                code = '%06d' % secrets.randbelow(1000000)
                state.reset_codes[email] = code
                state.log('reset code for %s: %s' % (email, code))
                return 200, {}
            if state.reset_codes.get(email) != body.get('temp_code'):
                return 400, {'error': 'Wrong code'}
            if not body.get('new_password'):
                return 400, {'error': 'The new password is empty'}
            del state.reset_codes[email]
            state.users[email] = body['new_password']
            return 200, {}

    def expire_access_tokens(state, request):
        # Tests: every access token handed out so far stops working; refresh tokens still do.
        with state.lock:
            state.access_tokens.clear()
        return 200, {}

    routes[('POST', '/stub/expire-access-tokens')] = expire_access_tokens
    routes[('POST', '/api/v1/auth/login')] = login
    routes[('POST', '/api/v1/auth/refresh')] = refresh
    routes[('GET', '/api/v1/cluster')] = cluster
    routes[('POST', '/api/v1/auth/change-password')] = change_password
    routes[('POST', '/api/v1/auth/reset-password')] = reset_password
